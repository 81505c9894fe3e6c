/*
 * Passes the context to the shell as option values and as callbacks that query it on each call.
 */
#include "appcontext/shell_options.h"

namespace nimbrel {

LinuxShellOptions shell_options_from(const ApplicationContext& context) {
  LinuxShellOptions o;
  o.application_id = context.identifier;
  o.static_windows = context.windows;
  o.command_windows = context.capability_windows;
  o.shell_command_allowed = [&context](std::string_view key, std::string_view label, bool local) {
    return context.shell_command_allowed(key, label, local);
  };
  o.window_icon_rgba = context.default_icon_rgba;
  return o;
}

AssetProvider asset_provider_from(const ApplicationContext& context) {
  // This callback also holds a reference, so the context must outlive it and stay in place.
  return [&context](std::string_view path) { return context.asset(path); };
}

}  // namespace nimbrel
