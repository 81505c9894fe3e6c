#include "app/startup.h"

#include <pthread.h>

#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "app/command_list.h"
#include "account/account_commands.h"
#include "agents/manager.h"
#include "control/state.h"
#include "notice/notice_window.h"
#include "runtime/block_on.h"
#include "setup/setup_app.h"

namespace nimbrel {

namespace {

// Takes the handlers that reach the App (commands, window events, the tray)
// off the shell as the App goes. The shell outlives the App, and the windows
// still open when it goes (the start-up notice among them) report their end
// through it.
struct CoreRemoval {
  Shell& shell;
  ~CoreRemoval() {
    shell.set_command_handler({});
    shell.set_window_event_handler({});
    shell.set_tray_handler({});
  }
};

}  // namespace

void install_core(App& app, const CommandTable& table) {
  app.manage(std::make_shared<ControlState>());
  auto state = std::make_shared<AppState>();
  app.manage(state);
  app.manage(std::make_shared<SignedOutHooks>(
      SignedOutHooks{[manager = state->agent_manager] { stop_agent_session(*manager); }}));
  app.shell().set_command_handler([&app, &table](Invocation& call) { return table.handle(app, call); });
  app.shell().set_window_event_handler(
      [&app](const std::string& label, WindowEvent& event) { on_window_event(app, label, event); });
}

void on_window_event(App& app, const std::string& label, WindowEvent& event) {
  on_notice_window_event(app, label, event);  // the notice's page load starts its timer
  if (event.kind != WindowEvent::Kind::close_requested || label != "welcome") return;
  event.prevent_close = true;
  (void)app.shell().hide_window(label);
}

void handle_run_event_exit(App& app, const StartupHooks& hooks) {
  auto state = app.try_state<AppState>();
  if (!state || !hooks.stop_on_exit) return;
  auto manager = state->agent_manager;
  block_on(app.runtime(), [&app, &hooks, manager] { hooks.stop_on_exit(app, manager); });
}

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  struct Attr {
    pthread_attr_t* a;
    ~Attr() { pthread_attr_destroy(a); }
  } attr_guard{&attr};
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) return fail("unable to create thread with 8MiB stack");
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  if (pthread_create(&thread, &attr, body, &work) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return {};
}

int run_normal_mode(Shell& shell, Desktop& desktop, const StartupHooks& hooks) {
  constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
  auto runtime = std::make_unique<Runtime>();
  App app(shell, desktop, *runtime, real_clock());
  CommandTable table(command_list());
  install_core(app, table);
  // Goes before the table and the App.
  const CoreRemoval core_removal{shell};

  if (hooks.build_context) {
    Result<void> built;
    auto started = run_on_thread_with_stack(kContextStack, [&] { built = hooks.build_context(); });
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 101;
    }
    if (!built) {
      std::fprintf(stderr, "the generated application context failed during creation: %s\n", built.error().c_str());
      return 101;
    }
  }

  bool setup_failed = false;
  const int status = shell.run(
      [&] {
        if (!hooks.setup) return;
        if (auto ok = hooks.setup(app); !ok) {
          std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
          setup_failed = true;
          shell.request_exit(101);
        }
      },
      [&] { handle_run_event_exit(app, hooks); });
  // The listener goes first, so no new shake is handed to the runtime; then
  // the tasks still running (a shake's sequence, background loops) are
  // stopped and joined while the state they use still exists.
  if (auto threads = app.try_state<SetupThreads>()) threads->threads.stop_all();
  runtime.reset();
  return setup_failed ? 101 : status;
}

}  // namespace nimbrel
