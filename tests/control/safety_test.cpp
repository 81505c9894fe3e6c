/*
 * Checks how key combinations are parsed from text and which keys and windows are described as
 * risky. Text goes through parse_key_combo first, and the resulting combination is what
 * describe_risky_key judges, so aliases such as cmd and super are settled before the risk check.
 * Windows are judged by class name and title alone. Each test walks a table, and an empty optional
 * means that there is nothing to warn about.
 */
#include "control/safety.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using M = KeyModifier;
using K = NamedKey;

// Parts are split at plus signs, trimmed and matched without regard to case. A lone "+" is the
// plus key itself, a modifier may stand without a key, and repeated or synonymous modifiers
// collapse into one: Meta+Super+Windows+e holds just the one win modifier.
TEST(ParseKeyCombo, Accepted) {
  const std::pair<const char*, KeyCombo> cases[] = {
      {"ctrl+s", {{M::ctrl}, U's'}},
      {"Ctrl+Shift+T", {{M::ctrl, M::shift}, U't'}},
      {"shift+ctrl+shift+a", {{M::shift, M::ctrl}, U'a'}},
      {"ctrl", {{M::ctrl}, {}}},
      {"control+alt", {{M::ctrl, M::alt}, {}}},
      {"+", {{}, U'+'}},
      {"alt + tab", {{M::alt}, K::tab}},
      {"  enter  ", {{}, K::enter}},
      {"RETURN", {{}, K::enter}},
      {"Esc", {{}, K::escape}},
      {"escape", {{}, K::escape}},
      {"backspace", {{}, K::backspace}},
      {"del", {{}, K::del}},
      {"Delete", {{}, K::del}},
      {"space", {{}, K::space}},
      {"up", {{}, K::up}},
      {"down", {{}, K::down}},
      {"left", {{}, K::left}},
      {"right", {{}, K::right}},
      {"home", {{}, K::home}},
      {"End", {{}, K::end}},
      {"pageup", {{}, K::page_up}},
      {"page_up", {{}, K::page_up}},
      {"page_down", {{}, K::page_down}},
      {"PageDown", {{}, K::page_down}},
      {"f5", {{}, FunctionKey{5}}},
      {"F12", {{}, FunctionKey{12}}},
      {"f01", {{}, FunctionKey{1}}},
      {"f", {{}, U'f'}},
      {"win+r", {{M::win}, U'r'}},
      {"cmd+space", {{M::win}, K::space}},
      {"Meta+Super+Windows+e", {{M::win}, U'e'}},
      {"shift+1", {{M::shift}, U'1'}},
      {"ctrl+É", {{M::ctrl}, U'É'}},  // only A to Z are lower-cased
      {"alt+ü", {{M::alt}, U'ü'}},
  };
  for (const auto& [text, expected] : cases) {
    auto combo = parse_key_combo(text);
    // The combination is dereferenced next, so a refused row has to end the test here.
    ASSERT_TRUE(combo) << text << ": " << combo.error();
    EXPECT_EQ(*combo, expected) << text;
  }
}

// Parts are judged from left to right, and a name is looked up before the one-key rule applies. So
// "ctrl+a+nope" complains about nope, while "a+b+nope" already fails at b. Next to another part, a
// plus sign leaves an empty part, which is reported as an empty name. Messages quote the part
// trimmed but in its original case.
TEST(ParseKeyCombo, Refused) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl++", "`` is not a key I know."},
      {"ctrl+", "`` is not a key I know."},
      {"+a", "`` is not a key I know."},
      {"f0", "`f0` is not a key I know."},
      {"F13", "`F13` is not a key I know."},
      {"foo", "`foo` is not a key I know."},
      {"ctrl + Foo ", "`Foo` is not a key I know."},
      {"f1x", "`f1x` is not a key I know."},
      {"f00000000000000000000001x", "`f00000000000000000000001x` is not a key I know."},
      {"ctrl+a+b", "Press one key at a time, with any modifiers."},
      {"enter+tab", "Press one key at a time, with any modifiers."},
      {"ctrl+a+nope", "`nope` is not a key I know."},
      {"a+b+nope", "Press one key at a time, with any modifiers."},  // the first failure ends the parse
  };
  for (const auto& [text, expected] : cases) {
    auto combo = parse_key_combo(text);
    ASSERT_FALSE(combo) << text;
    EXPECT_EQ(combo.error(), expected) << text;
  }
  // Leading zeros do not count, however many there are: this long form still means F12, just as
  // "f01" means F1.
  auto f_long = parse_key_combo("f0000000000000000000000012");
  ASSERT_TRUE(f_long);
  EXPECT_EQ(f_long->key, KeyCombo::Key{FunctionKey{12}});
}

// The Windows key is checked before Delete, so "win+delete" gets the shortcut text. Extra
// modifiers do not hide a risky key: shift+delete and ctrl+alt+F4 are still described. F4 without
// alt is not.
TEST(DescribeRiskyKey, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"win+r", "Press a Windows-key shortcut"},
      {"cmd+space", "Press a Windows-key shortcut"},
      {"super+e", "Press a Windows-key shortcut"},
      {"win", "Press a Windows-key shortcut"},
      {"win+delete", "Press a Windows-key shortcut"},
      {"delete", "Press Delete"},
      {"shift+delete", "Press Delete"},
      {"alt+f4", "Close a window with Alt+F4"},
      {"ctrl+alt+F4", "Close a window with Alt+F4"},
      {"ctrl+f4", std::nullopt},
      {"f4", std::nullopt},
      {"alt+tab", std::nullopt},
      {"backspace", std::nullopt},
      {"ctrl+s", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto combo = parse_key_combo(text);
    ASSERT_TRUE(combo) << text;
    EXPECT_EQ(describe_risky_key(*combo, "Windows"), expected) << text;
  }
  // The logo key is named as the system names it.
  EXPECT_EQ(describe_risky_key(*parse_key_combo("super+h"), "Super"), "Press a Super-key shortcut");
}

// Launcher and terminal classes match in any letter case but only as a whole name, so
// "ConsoleWindowClassX" is not a terminal. The Start menu and the Run box need both class and
// title in exact case: "#32770" titled "Save As" or "run" gives nothing.
TEST(DescribeRiskyWindow, Table) {
  struct Case {
    const char* class_name;
    const char* title;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"com.raycast.macos", "", "a search box that starts programs"},
      {"COM.APPLE.SPOTLIGHT", "x", "a search box that starts programs"},
      {"com.runningwithcrayons.alfred", "", "a search box that starts programs"},
      {"consolewindowclass", "cmd", "a terminal"},
      {"CASCADIA_HOSTING_WINDOW_CLASS", "", "a terminal"},
      {"mintty", "", "a terminal"},
      {"PuTTY", "", "a terminal"},
      {"org.alacritty", "", "a terminal"},
      {"XTerm", "", "a terminal"},
      {"gnome-terminal", "ann@host: ~", "a terminal"},
      {"dev.warp.Warp-Stable", "", "a terminal"},
      {"org.tabby", "", "a terminal"},
      {"org.wezfurlong.wezterm", "", "a terminal"},
      {"net.kovidgoyal.kitty", "", "a terminal"},
      {"com.mitchellh.ghostty", "", "a terminal"},
      {"Windows.UI.Core.CoreWindow", "Start", "the Start menu search"},
      {"Windows.UI.Core.CoreWindow", "Search", "the Start menu search"},
      {"Windows.UI.Core.CoreWindow", "start", std::nullopt},
      {"windows.ui.core.corewindow", "Start", std::nullopt},
      {"#32770", "Run", "the Run box"},
      {"#32770", "Save As", std::nullopt},
      {"#32770", "run", std::nullopt},
      {"Notepad", "Run", std::nullopt},
      {"", "", std::nullopt},
      {"ConsoleWindowClassX", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_risky_window(c.class_name, c.title), c.expected) << c.class_name << " / " << c.title;
}

}  // namespace
}  // namespace nimbrel
