#include "app/linux_backends.h"

#include "appcontext/shell_options.h"
#include "platform/linux_desktop.h"
#include "platform/linux_shell.h"
#include "platform/open_uri.h"

namespace nimbrel {

Result<PlatformBackends> open_linux_backends(const ApplicationContext& context, bool webdriver_automation) {
  auto desktop = make_linux_desktop();
  if (!desktop) return fail(std::move(desktop.error()));

  LinuxShellOptions options = shell_options_from(context);
  options.open_uri = open_uri_with_default_app;
  options.webdriver_automation = webdriver_automation;
  auto shell = make_linux_shell(std::move(options));
  if (!shell) return fail(std::move(shell.error()));
  (*shell)->set_asset_provider(asset_provider_from(context));

  return PlatformBackends{std::move(*shell), std::move(*desktop)};
}

}  // namespace nimbrel
