/*
 * Carries one control run from the claim of a process-wide flag to its release. `control_start`
 * takes the flag, has the run prepared, stores it in ControlState and hands it to a pool thread,
 * where `run_control_task` waits for the begin, lets the built-in brain or a coding agent work,
 * and takes the run down. A second pool thread waits for the first and does its own teardown if
 * that one threw. Both teardowns release the slot last, so a new start is refused until the old
 * run has been taken down.
 */
#include "control/run.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "account/account_commands.h"
#include "agents/agent_table.h"
#include "agents/manager.h"
#include "agents/remote.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "context/desktop_context.h"
#include "control/brain.h"
#include "control/commands.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/windows.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/user_texts.h"
#include "history/history.h"
#include "core/foreground_at_shake.h"
#include "providers/provider_addresses.h"
#include "settings/data_folder.h"
#include "settings/folders.h"
#include "core/control_running.h"

namespace nimbrel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kOverlay = "overlay";

ControlState& control_state_of(App& app) { return app.state<ControlState>(); }

// Ends the slot's claim: the run leaves ControlState, then the flag clears.
void release_control_slot(App& app) {
  (void)control_state_of(app).take();
  // Clearing the flag first would let a new start store its run in time for `take` to remove it.
  control_running().store(false);
}

// A number from 20000 to 59999 drawn from a fresh random UUID read as a
// 128-bit big-endian integer.
std::uint16_t random_remote_port() {
  const UuidBytes bytes = uuid_v4_bytes();
  unsigned __int128 value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  // The remainder lies in 0 to 39999, so a value that leaves 12345 gives port 32345.
  return static_cast<std::uint16_t>(20000 + static_cast<std::uint32_t>(value % 40000));
}

Result<std::unique_ptr<AgentControlSpec>> prepare_agent(App& app, const AppConfig& settings, std::uint8_t kind) {
  const FolderLookup folders = folder_lookup_from(app.desktop());
  auto workspace = ensure_agent_folder(settings.agent_folder, folders);
  if (!workspace) return fail(workspace.error());
  auto launch = agent_launch_spec(static_cast<AgentKind>(kind), settings, folders);
  if (!launch) return fail(launch.error());
  // Port 0 lets the system pick a free one; binding now means the port named in the server entry
  // is already held.
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) return fail(listener.error());

  auto spec = std::make_unique<AgentControlSpec>();
  spec->run_token = uuid_v4_simple() + uuid_v4_simple();
  spec->server_name = "nimbrel_" + uuid_v4_simple().substr(0, 8);
  spec->agent_kind = kind;
  spec->workspace = std::move(*workspace);
  const std::uint16_t local_port = listener->port();
  // An agent with a remote folder cannot reach this machine's loopback directly, so an ssh tunnel
  // joins a random port over there to the local one and the entry names the remote port.
  // `ssh_tunnel_args` changes the launch in place, so the launch may move into the spec only
  // afterwards.
  if (launch->remote_folder) {
    const std::uint16_t remote_port = random_remote_port();
    ssh_tunnel_args(*launch, remote_port, local_port);
    spec->mcp_server_entry = remote_screen_tools_entry(spec->server_name, remote_port, spec->run_token);
  } else {
    auto exe = own_executable_path();
    if (!exe) return fail(exe.error());
    spec->mcp_server_entry = local_screen_tools_entry(spec->server_name, *exe, local_port, spec->run_token);
  }
  spec->launch = std::move(*launch);
  spec->listener = std::move(*listener);
  return spec;
}

// Waits up to two minutes for the user's begin; then stops the run.
void wait_for_begin(ControlHub& hub) {
  auto status = hub.subscribe();
  Clock& clock = hub.clock();
  const auto deadline = clock.steady_now() + kBeginWait;
  while (status.borrow_and_update().phase == ControlPhase::countdown) {
    // Rounded up so that a remainder under a millisecond still waits: 0.4 ms becomes 1 ms, while
    // zero or less means the time is over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now());
    if (left <= std::chrono::milliseconds::zero()) {
      end_control_run(hub, ControlPhase::stopped, std::string(kNotStartedNote));
      return;
    }
    // A closed status ends the wait. After a timeout or a change the loop reads the phase and the
    // time left afresh, so changes within the countdown do not extend the deadline.
    if (auto changed = status.changed_for(left, {}, clock); !changed && changed.error() == "closed") return;
  }
}

void show_overlay_and_tell(App& app, std::string_view event, const json& payload, bool to_overlay_only) {
  if (!app.shell().has_window(kOverlay)) return;
  (void)app.shell().show_window(kOverlay);
  (void)app.shell().focus_window(kOverlay);
  if (to_overlay_only) {
    (void)app.shell().emit(event, payload, kOverlay);
  } else {
    (void)app.emit_all(event, payload);
  }
}

}  // namespace

// The index is cast to AgentKind in `prepare_agent` and kept as `agent_kind`, so the order of the
// names must follow both. Matching is exact; other text, the empty one included, selects the
// built-in driver.
std::optional<std::uint8_t> control_agent_kind(std::string_view agent) {
  static constexpr std::array<std::string_view, 4> kAgents = {"claude", "codex", "antigravity", "hermes"};
  for (std::size_t i = 0; i < kAgents.size(); ++i) {
    if (agent == kAgents[i]) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

json local_screen_tools_entry(std::string_view server_name, std::string_view executable, std::uint16_t local_port,
                              std::string_view token) {
  // The two literals must stay equal to `kScreenToolsFlag` and `kScreenTokenVariable`, or the
  // relay started by this entry would not find its port and token.
  return json{{"args", json::array({"--screen-tools", std::to_string(local_port)})},
              {"command", executable},
              {"env", json::array({json{{"name", "NIMBREL_SCREEN_TOKEN"}, {"value", token}}})},
              {"name", server_name}};
}

// The loopback address is that of the agent's machine, where the tunnel's far end listens. The
// token travels in a bearer header, since no relay process sends it here.
json remote_screen_tools_entry(std::string_view server_name, std::uint16_t remote_port, std::string_view token) {
  return json{{"headers", json::array({json{{"name", "Authorization"}, {"value", fmt::format("Bearer {}", token)}}})},
              {"name", server_name},
              {"type", "http"},
              {"url", fmt::format("http://127.0.0.1:{}/mcp", remote_port)}};
}

Result<ControlRunSetup> start_control_run(App& app, const Task& task) {
  if (!account_signed_in(app)) return fail(std::string(kSignInFirstText));
  const DataFolder folder(folder_lookup_from(app.desktop()));
  AppConfig settings = folder.load_config();

  ControlRunSetup setup;
  std::string agent_name(kBuiltInAgentName);
  if (const auto kind = control_agent_kind(settings.agent)) {
    auto spec = prepare_agent(app, settings, *kind);
    if (!spec) return fail(spec.error());
    agent_name = (*spec)->launch.display_name;
    setup.driver = std::move(*spec);
  } else {
    BuiltInDriver builtin;
    builtin.endpoint = provider_addresses(app.endpoints()).service_api + "/chat/completions";
    auto token = managed_credential(app);
    if (!token) return fail(token.error());
    builtin.token = std::move(*token);
    setup.driver = std::move(builtin);
  }

  Shell& shell = app.shell();
  if (!shell.has_window(kOverlay)) return fail(std::string(kBoxMissing));
  auto monitor = shell.window_monitor(kOverlay);
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return fail(std::string(kNoMonitor));
  auto position = shell.window_position(kOverlay);
  if (!position) return fail(position.error());
  auto size = shell.window_size(kOverlay);
  if (!size) return fail(size.error());

  auto hub = new_control_status(0, app.clock());
  // Copies of the bar share its two flags through shared pointers, while the monitor's bounds and
  // scale stay as read here for the whole run.
  BarLayout bar;
  bar.app = &app;
  bar.monitor = (*monitor)->bounds;
  bar.scale_factor = (*monitor)->scale_factor;
  PointerPoint pointer;
  // Rounding down, not toward zero, keeps positions left of or above the origin on their own
  // pixel: -0.5 becomes -1. When the cursor cannot be read, the pointer stays at 0, 0.
  if (auto at = app.desktop().cursor_position()) {
    pointer = PointerPoint{static_cast<std::int32_t>(std::floor(at->x)), static_cast<std::int32_t>(std::floor(at->y))};
  }
  const ControlKeys keys = register_control_hotkeys(app, hub);
  const MonitorRect origin = overlay_origin(*position, *size, (*monitor)->bounds, (*monitor)->scale_factor);
  setup.run = make_control_run(bar, task.prompt, agent_name, keys, origin, hub, pointer);

  auto hud = open_control_overlays(app, *setup.run);
  if (!hud) return fail(hud.error());
  setup.run->engine->skip_window().store(*hud);
  // The box is hidden only after its rectangle was read and the HUD is open, so an earlier failure
  // leaves it on screen.
  if (auto hidden = shell.hide_window(kOverlay); !hidden) return fail(hidden.error());
  setup.settings = std::move(settings);
  return setup;
}

Result<void> control_start(App& app, Task task, AgentDriver agent_driver) {
  // Setting the flag and reading its old value is one step, so of two simultaneous starts just one
  // sees false and goes on.
  if (control_running().exchange(true)) return fail(std::string(kTaskAlreadyRunning));
  auto setup = start_control_run(app, task);
  if (!setup) {
    // The run was not stored yet, so there is nothing to take out of ControlState. The flag clears
    // last, or the overlays closed here could be those of a newer start.
    close_control_overlays(app);
    control_running().store(false);
    return fail(setup.error());
  }
  // Stored before the task is spawned; otherwise a run that ended quickly would be taken out
  // before it was put in, and then stay there.
  control_state_of(app).store(setup->run);

  // The run waits on the user and the network for minutes; it and its
  // watcher take threads of the pool for blocking work.
  auto task_handle = app.runtime().spawn_blocking(
      [&app, run = setup->run, task = std::move(task), settings = std::move(setup->settings),
       driver = std::move(setup->driver), agent_driver = std::move(agent_driver)]() mutable {
        run_control_task(app, run, std::move(task), std::move(settings), std::move(driver), agent_driver);
      });
  // `get` rethrows what escaped from the run task. A normal return means `run_control_task` has
  // done its own teardown, so the watcher just leaves.
  app.runtime().spawn_blocking([&app, run = setup->run, handle = std::move(task_handle)]() mutable {
    try {
      handle.get();
      return;
    } catch (...) {
    }
    end_control_run(*run->hub, ControlPhase::stopped, "");
    close_control_overlays(app);
    stop_agent_session(*run->agent_manager);
    if (app.shell().has_window(kOverlay)) {
      (void)app.shell().show_window(kOverlay);
      (void)app.emit_all("ai-error", json(std::string(kStoppedUnexpectedly)));
    }
    release_control_slot(app);
  });
  return {};
}

void run_control_task(App& app, std::shared_ptr<ControlRun> run, Task task, AppConfig settings,
                      ControlDriver driver, const AgentDriver& agent_driver) {
  ControlHub& hub = *run->hub;
  spawn_run_watchers(app, run);
  wait_for_begin(hub);

  AgentControlSpec* agent = std::holds_alternative<std::unique_ptr<AgentControlSpec>>(driver)
                                ? std::get<std::unique_ptr<AgentControlSpec>>(driver).get()
                                : nullptr;
  EventSink sink(app, agent != nullptr ? agent->server_name : std::string(), run->hub);
  std::function<void()> stop_serving;

  // Called on the spot so that an early return leaves only this part: the history is skipped, but
  // the teardown below still runs.
  [&] {
    if (is_final(current_phase(hub))) {
      (void)app.emit_all("ai-chunk", json(std::string(kStoppedBeforeBegin)));
      (void)app.emit_all("ai-done", nullptr);
      return;
    }
    if (const WindowId front = foreground_at_shake().load(); front != 0) {
      bring_to_front(app.desktop(), window_info(app.desktop(), front));
    }

    const DataFolder folder(folder_lookup_from(app.desktop()));
    std::string answer;
    std::vector<AuditEntry> audit;
    if (agent == nullptr) {
      const auto& builtin = std::get<BuiltInDriver>(driver);
      const std::string instruction = compose_control_instruction(task, format_screen_context);
      BrainServices services;
      services.platform = app.desktop().platform_facts();
      services.execute = [&app, &run](std::string_view name, const json& args) {
        return execute_control_action(app.desktop(), *run->engine, name, args);
      };
      services.emit = [&sink](std::string_view event, json payload) {
        event_sink_emit(sink, event, std::move(payload));
      };
      BrainTurnLimits limits;
      limits.ca_file = app.endpoints().ca_file();
      auto result = run_brain(instruction, builtin, *run->engine, services, audit, app.clock(), limits);
      // A stop wins over whatever `run_brain` returned, even an error, and is told as an ordinary
      // answer.
      if (current_phase(hub) == ControlPhase::stopped) {
        const std::string note = snapshot_control_status(hub).note;
        answer = note.empty() ? "Stopped." : note;
        event_sink_emit(sink, "ai-chunk", json(answer));
        event_sink_emit(sink, "ai-done", nullptr);
      } else if (!result) {
        // The failure goes through the sink, whose `errored` later decides between failed and
        // done.
        answer = result.error();
        event_sink_emit(sink, "ai-error", json(answer));
      } else {
        answer = *result;
        event_sink_emit(sink, "ai-chunk", json(answer));
        event_sink_emit(sink, "ai-done", nullptr);
      }
      for (const AuditEntry& entry : audit) {
        if (audit_entry_executed(entry)) append_audit_entry(folder.dir(), app.clock(), entry);
      }
    } else {
      if (!agent_driver) return;
      AgentDriverResult driven = agent_driver(app, run, task, *agent, sink);
      // Kept before the outcome is looked at, so the server is stopped even when the agent gave no
      // reply.
      stop_serving = std::move(driven.stop_serving);
      if (!driven.outcome) return;
      answer = std::move(driven.outcome->first);
      // The agent's calls were audited as they finished; these are for the history.
      audit = std::move(driven.outcome->second);
    }

    SessionEntry entry;
    entry.id = uuid_v4();
    entry.timestamp = now_rfc3339(app.clock());
    entry.content_type = task.content_type.value_or("unknown");
    entry.context_preview = task.selected_text ? std::string(take_chars(*task.selected_text, 80)) : "";
    entry.query = task.prompt;
    entry.response = std::move(answer);
    entry.tool_calls = std::move(audit);
    add_history_entry(folder.dir(), std::move(entry), settings.history_max_entries);
  }();

  end_control_run(hub, sink.errored() ? ControlPhase::failed : ControlPhase::done, "");
  // Read back instead of assumed, because the run may have been stopped already; the shortest
  // pause is for a phase that is neither done nor failed. The overlays stay open during the pause.
  const ControlPhase phase = current_phase(hub);
  const auto pause = phase == ControlPhase::done     ? std::chrono::milliseconds(1400)
                     : phase == ControlPhase::failed ? std::chrono::milliseconds(1100)
                                                     : std::chrono::milliseconds(650);
  app.clock().sleep_for(pause);
  close_control_overlays(app);
  // Stays empty for the built-in driver, and calling an empty function would throw.
  if (stop_serving) stop_serving();
  show_overlay_and_tell(app, "control-finished", nullptr, true);
  stop_agent_session(*run->agent_manager);
  release_control_slot(app);
}

// States are looked up with `try_state`, so an exit before they exist does nothing. The run is
// neither taken from its slot nor waited for, and the manager in AppState is stopped even when no
// run is going.
void stop_control_on_exit(App& app) {
  if (auto state = app.try_state<ControlState>()) {
    if (auto run = current_control_run(*state)) {
      end_control_run(*run->hub, ControlPhase::stopped, "");
      stop_agent_session_now(*run->agent_manager);
    }
  }
  if (auto state = app.try_state<AppState>()) stop_agent_session_now(*state->agent_manager);
}

}  // namespace nimbrel
