#pragma once
// One computer-control run from the overlay's Act switch to its end:
// `control_start` claims the single control slot and prepares the run (driver,
// monitor, status, hotkeys, HUD and control bar), then the run task waits for
// the user's begin, hands the task to the driver, reports the answer to the
// overlay, records the run in the audit log and the history, and takes
// everything down again. A watcher cleans up when the run task dies.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "control/records.h"
#include "control/state.h"
#include "control/task.h"
#include "core/event_sink.h"
#include "history/audit_log.h"
#include "settings/app_config.h"

namespace nimbrel {

class App;

inline constexpr std::string_view kTaskAlreadyRunning = "A task is already running.";
inline constexpr std::string_view kBoxMissing = "The box is missing.";
inline constexpr std::string_view kNoMonitor = "No monitor was found.";
inline constexpr std::string_view kNotStartedNote = "It was not started, so nothing was done.";
inline constexpr std::string_view kStoppedBeforeBegin = "Stopped before it began.";
inline constexpr std::string_view kStoppedUnexpectedly = "Computer control stopped unexpectedly.";
inline constexpr std::chrono::seconds kBeginWait{120};

// What a coding agent's turn gave back: nothing (it reported its own failure),
// or its reply and the audit entries of its tool calls.
using AgentTurnOutcome = std::optional<std::pair<std::string, std::vector<AuditEntry>>>;

// The agent branch of the run task; set when coding agents can drive runs.
// It returns the turn's outcome; `stop_serving` ends the screen-tools server
// it started (called by the run task when the run ends).
struct AgentDriverResult {
  AgentTurnOutcome outcome;
  std::function<void()> stop_serving;
};
using AgentDriver = std::function<AgentDriverResult(App& app, const std::shared_ptr<ControlRun>& run,
                                                    const Task& task, AgentControlSpec& spec, EventSink& sink)>;

struct ControlRunSetup {
  std::shared_ptr<ControlRun> run;
  AppConfig settings;
  ControlDriver driver;
};

// The driver of the settings' `agent`: 0..3 for the coding agents, none for
// the built-in driver.
std::optional<std::uint8_t> control_agent_kind(std::string_view agent);

// The MCP server entries a coding agent is given.
nlohmann::json local_screen_tools_entry(std::string_view server_name, std::string_view executable,
                                        std::uint16_t local_port, std::string_view token);
nlohmann::json remote_screen_tools_entry(std::string_view server_name, std::uint16_t remote_port,
                                         std::string_view token);

// Prepares a run; every failure is the start's answer.
Result<ControlRunSetup> start_control_run(App& app, const Task& task);

// The command: null, or the failure text. `agent_driver` may be empty, in
// which case a coding agent chosen in the settings cannot drive a run.
Result<void> control_start(App& app, Task task, AgentDriver agent_driver);

// The body of the run task.
void run_control_task(App& app, std::shared_ptr<ControlRun> run, Task task, AppConfig settings,
                      ControlDriver driver, const AgentDriver& agent_driver);

// Ends a run still going at exit and stops the coding-agent sessions.
void stop_control_on_exit(App& app);

}  // namespace nimbrel
