#pragma once
// The normal mode: the core put together on a Shell and a Desktop. The real
// program and the headless harness share `install_core`, so the harness runs
// exactly what ships, on the fake platform.
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/command_table.h"

namespace nimbrel {

// The steps that other units plug into start-up and exit. An empty member
// is a step whose unit is not part of this build.
struct StartupHooks {
  // Produces the application context; runs on its own thread with an 8 MiB stack.
  std::function<Result<void>()> build_context;
  // Runs on the loop thread once the loop works (static windows exist).
  std::function<Result<void>(App&)> setup;
  // At exit, on the loop thread's behalf: stops the control run and then the
  // application's agent session; the loop thread waits for it.
  std::function<void(App&, std::shared_ptr<AgentManager>)> stop_on_exit;
};

// Registers AppState and the command, window-event and run-event handling.
// `table` must live as long as the App.
void install_core(App& app, const CommandTable& table);

// A close request on "welcome" is prevented and the window hidden.
void on_window_event(App& app, const std::string& label, WindowEvent& event);

// The loop has exited: block until the exit stop completes.
void handle_run_event_exit(App& app, const StartupHooks& hooks);

// Runs `work` on a new thread with a `stack_bytes` stack and waits for it.
// Fails with "unable to create thread with 8MiB stack" when the thread
// cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

// Steps 3 to 10 of start-up on the given platform. Returns the exit status:
// the requested one, or 101 after a fatal start-up error (its message is
// written to standard error).
int run_normal_mode(Shell& shell, Desktop& desktop, const StartupHooks& hooks);

}  // namespace nimbrel
