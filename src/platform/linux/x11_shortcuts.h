#pragma once
// Global shortcuts through XGrabKey on the root window. A combination that
// another client holds is reported, not fatal. Loop thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell.h"

namespace nimbrel {

// "Ctrl+Alt+Space" as X modifier mask and key symbol.
struct Accelerator {
  unsigned int modifiers = 0;
  unsigned long keysym = 0;
};
Result<Accelerator> parse_accelerator(std::string_view text);

class X11Shortcuts {
 public:
  X11Shortcuts();
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  Result<void> add(std::string_view accelerator, ShortcutHandler handler);
  void clear();

  struct Grab {
    std::string accelerator;
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
    ShortcutHandler handler;
  };
  // Used by the event filter.
  void on_key(unsigned int keycode, unsigned int state, bool pressed);

 private:
  void ungrab(const Grab& grab);
  std::vector<Grab> grabs_;
  bool filter_installed_ = false;
};

}  // namespace nimbrel
