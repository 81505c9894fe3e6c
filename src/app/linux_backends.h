#pragma once
// The real platform of the Linux program: the X11 desktop and the GTK shell,
// the shell built around the application context.
#include <memory>

#include "appcontext/app_context.h"
#include "base/result.h"
#include "platform/desktop.h"
#include "platform/shell.h"

namespace nimbrel {

// The shell lists its monitors through the desktop, so it is declared last
// and ends first.
struct PlatformBackends {
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Shell> shell;
};

// Connects to the display in $DISPLAY and builds both seams, or says why it
// cannot. Call on the thread that will run the shell's loop; `context` must
// outlive the shell. `webdriver_automation` only ever comes from a test build.
Result<PlatformBackends> open_linux_backends(const ApplicationContext& context, bool webdriver_automation = false);

}  // namespace nimbrel
