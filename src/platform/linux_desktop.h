#pragma once
// The Linux desktop backend: X11 for input, capture, clipboard and windows;
// GIO, libsecret and process groups for the rest. Only the factory is
// visible here, so no X11 header leaks into the core.
//
//   auto desktop = make_linux_desktop();      // the display in $DISPLAY
//   if (!desktop) log(desktop.error());       // "Cannot open display ..."
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/desktop.h"

namespace nimbrel {

// Opens the named X display (empty: $DISPLAY). Fails when the display cannot
// be opened or lacks an extension the backend cannot do without (XInput2,
// XTest, XFixes).
Result<std::unique_ptr<Desktop>> make_linux_desktop(std::string_view display_name = {});

}  // namespace nimbrel
