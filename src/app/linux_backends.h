#pragma once
// The real platform of the Linux program: the X11 desktop and the GTK shell,
// the shell built around the application context.
#include <memory>

#include "appcontext/app_context.h"
#include "base/result.h"
#include "platform/desktop.h"
#include "platform/shell.h"

namespace nimbrel {

struct PlatformBackends {
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Desktop> desktop;
};

// Connects to the display in $DISPLAY and builds both seams, or says why it
// cannot. Call on the thread that will run the shell's loop; `context` must
// outlive the shell. `webdriver_automation` only ever comes from a test build.
Result<PlatformBackends> open_linux_backends(const ApplicationContext& context, bool webdriver_automation = false);

}  // namespace nimbrel
