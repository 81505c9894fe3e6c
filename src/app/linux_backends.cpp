/*
 * Builds the desktop first and the shell second, because the shell's options carry a callback into
 * the desktop; the first step that fails ends the function with its own error.
 */
#include "app/linux_backends.h"

#include "appcontext/shell_options.h"
#include "base/log.h"
#include "platform/linux_desktop.h"
#include "platform/linux_shell.h"
#include "platform/open_uri.h"

namespace nimbrel {

Result<PlatformBackends> open_linux_backends(const ApplicationContext& context, bool webdriver_automation) {
  auto desktop = make_linux_desktop();
  if (!desktop) return fail(std::move(desktop.error()));
  // Wayland is no failure here: the limits are logged and start-up goes on.
  if ((*desktop)->session_kind() == SessionKind::wayland) {
    log_line("desktop",
             "Wayland session: Nimbrel runs through XWayland, so the shake is noticed only over X11 applications, "
             "screenshots cannot show the desktop (none is sent), and typing, pasting, clicking and the control "
             "hotkeys reach only X11 applications; log in to an X11 session for all of them");
  }

  LinuxShellOptions options = shell_options_from(context);
  options.open_uri = open_uri_with_default_app;
  options.webdriver_automation = webdriver_automation;
  // Placement, capture and the screen tools share the desktop's monitors.
  options.monitors = [desktop = desktop->get()] { return desktop->monitors(); };
  // The options are moved away here, so set any new one above this call.
  auto shell = make_linux_shell(std::move(options));
  if (!shell) return fail(std::move(shell.error()));
  (*shell)->set_asset_provider(asset_provider_from(context));

  // Moving the unique_ptr leaves the Desktop object where it is, so the raw pointer held by the
  // monitors callback stays valid.
  return PlatformBackends{std::move(*desktop), std::move(*shell)};
}

}  // namespace nimbrel
