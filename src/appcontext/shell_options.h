#pragma once
// The Linux shell's options as the application context sets them: the
// static windows, the windows whose pages may call commands, the shell
// command permissions and the window icon.
#include "appcontext/app_context.h"
#include "platform/linux_shell.h"

namespace nimbrel {

// `context` must outlive the shell (the permission check refers to it).
LinuxShellOptions shell_options_from(const ApplicationContext& context);

// The embedded interface as the shell's asset provider.
AssetProvider asset_provider_from(const ApplicationContext& context);

}  // namespace nimbrel
