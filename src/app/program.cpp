// One executable, three process modes chosen in order.
#include "app/program.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "account/account_commands.h"
#include "app/linux_backends.h"
#include "app/program_exit.h"
#include "appcontext/app_context.h"
#include "appcontext/embedded_assets.h"
#include "control/relay_mode.h"
#include "core/app.h"
#include "core/page_opener.h"
#include "app/startup.h"
#include "platform/open_uri.h"
#include "platform/quit_signals.h"
#include "settings/data_folder.h"
#include "settings/data_folder_lock.h"
#include "onshake/on_shake.h"
#include "setup/setup_app.h"
#include "shake/mouse_listener.h"

namespace nimbrel {

int run_program(int argc, char** argv, ProgramTestHooks test_hooks) {
  // 1. Page-opener mode.
  const auto opener = run_page_opener(argc, argv, open_uri_with_default_app);
  if (opener.end_process) return opener.status;

  // 2. Relay mode: a coding agent started this program to reach a control
  //    run's screen tools; standard input and output are carried to the
  //    run's loopback port.
  if (argc >= 2 && std::string_view(argv[1]) == kScreenToolsFlag) {
    return run_screen_tools_bridge(argc >= 3 ? argv[2] : "");
  }

  // 3. Normal mode. A quit signal from here on is a quit request, even one
  //    that comes before the shell's loop runs or after it has ended.
  QuitSignals quit_signals;
  // The application context is produced first, on its own thread with an
  // 8 MiB stack; the shell is built around it.
  std::optional<Result<ApplicationContext>> context;
  if (auto started = run_on_thread_with_stack(8u * 1024u * 1024u,
                                              [&] { context = generate_app_context(embedded_assets()); });
      !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 101;
  }
  if (!*context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 context->error().c_str());
    return 101;
  }
  const ApplicationContext& ctx = **context;

  auto backends = open_linux_backends(ctx, test_hooks.webdriver_automation);
  if (!backends) {
    std::fprintf(stderr, "error while building the application: %s\n", backends.error().c_str());
    return 101;
  }

  // One program per data folder: a second start leaves the running one alone.
  auto folder_lock = lock_data_folder(config_dir(folder_lookup_from(*backends->desktop)));
  if (folder_lock && !folder_lock->has_value()) {
    std::fprintf(stderr, "[Nimbrel] Nimbrel is already running.\n");
    return 0;
  }
  if (!folder_lock) std::fprintf(stderr, "[Nimbrel] The data folder could not be locked: %s\n", folder_lock.error().c_str());

  SetupDeps setup;
  setup.tray_icon_png = [&ctx] { return ctx.default_icon_png; };
  setup.is_signed_in = [](App& app) { return account_signed_in(app); };
  setup.run_token_refresh_loop = [](App& app, std::stop_token stop) { run_token_refresh_loop(app, stop); };
  setup.run_mouse_listener = [](App& app, ShakeSettings s, std::stop_token stop) {
    // The listener starts at once; the first shake's work is warmed up beside
    // it, so a shake made meanwhile (a busy machine starts slowly) is heard.
    const std::jthread warm_up([&app] { prepare_for_first_shake(app); });
    run_mouse_listener(app,
                       MouseListenerSettings{s.reversal_threshold, s.window_ms, s.cooldown_ms, s.min_displacement,
                                             s.capture_radius},
                       make_on_shake(), stop);
  };
  StartupHooks hooks;
  hooks.stop_on_exit = [](App& app, std::shared_ptr<AgentManager>) { stop_on_program_exit(app); };
  hooks.setup = [prepare = std::move(test_hooks.prepare), inner = make_setup_hook(std::move(setup))](App& app) {
    if (prepare) prepare(app);
    return inner(app);
  };
  Shell& shell = *backends->shell;
  quit_signals.forward_to([&shell] { shell.request_exit(0); });
  const int status = run_normal_mode(shell, *backends->desktop, hooks);
  quit_signals.forward_to({});
  return status;
}

}  // namespace nimbrel
