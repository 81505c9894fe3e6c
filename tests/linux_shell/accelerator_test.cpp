// Reading global shortcut names into X modifiers and key symbols.
#include <gtest/gtest.h>

// After GoogleTest: X's headers define macros such as None.
#include <X11/X.h>
#include <X11/keysym.h>

#include "platform/linux/x11_shortcuts.h"

namespace nimbrel {
namespace {

TEST(Accelerator, Reading) {
  struct Case {
    const char* text;
    unsigned int modifiers;
    unsigned long keysym;
  };
  const Case good[] = {
      {"Ctrl+Alt+Space", ControlMask | Mod1Mask, XK_space},
      {"CommandOrControl+Shift+K", ControlMask | ShiftMask, XK_k},
      {"Super+F12", Mod4Mask, XK_F12},
      {"Alt+Escape", Mod1Mask, XK_Escape},
      {"ctrl+enter", ControlMask, XK_Return},
      {"Ctrl++", ControlMask, XK_plus},
      {"Q", 0, XK_q},
  };
  for (const auto& c : good) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(a->keysym, c.keysym) << c.text;
  }
  for (const char* bad : {"", "Ctrl+", "Ctrl+Alt", "Ctrl+A+B", "Ctrl+NoSuchKey"}) {
    EXPECT_FALSE(parse_accelerator(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nimbrel
