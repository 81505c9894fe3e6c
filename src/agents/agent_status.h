#pragma once
// The status of one coding agent for the settings window (`check_agent`):
// whether it is installed, signed in, and for Hermes given an AI provider
// and, on the user's server, reachable. The check works on the settings as
// edited (possibly unsaved) and never touches the running agent session:
// every agent or program it starts is a short-lived child of its own, ended
// before the answer.
//
//   AgentSystem system{child_starter_from(desktop), folder_lookup_from(desktop)};
//   auto status = check_agent(system, label, "claude", config);
//   answer(agent_status_to_json(*status));
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/acp.h"
#include "agents/agent_table.h"
#include "agents/children.h"
#include "agents/remote.h"
#include "agents/session.h"
#include "base/result.h"
#include "runtime/clock.h"
#include "settings/app_config.h"
#include "settings/folders.h"

namespace nimbrel {

// What the settings services of agents need of the system: how children
// start, where the user's folders are, and the clock that their time limits
// and pauses run on.
struct AgentSystem {
  ChildStarter start;
  FolderLookup folders;
  Clock* clock = &real_clock();

  // The user's home folder, the working folder of every child (none when the
  // system does not know it).
  std::optional<std::string> home() const;
  AgentSpawner spawner() const;
  SshContext ssh() const;
};

enum class AgentState { not_installed, needs_setup, ready, problem };

// "not_installed", "needs_setup", "ready", "problem".
std::string_view agent_state_name(AgentState state);

// One missing program: its install command, and whether Nimbrel can run it
// (npm is there and the command is an npm command).
struct InstallStep {
  std::string command;
  bool runnable = false;
  friend bool operator==(const InstallStep&, const InstallStep&) = default;
};

struct AgentStatus {
  AgentState state = AgentState::problem;
  std::string detail;                // one sentence for the user
  std::vector<InstallStep> install;  // empty unless not_installed
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// {"state", "detail", "install": [{"command", "runnable"}]}, in this order.
nlohmann::ordered_json agent_status_to_json(const AgentStatus& status);

inline constexpr std::chrono::seconds kAgentCliLimit{45};
inline constexpr std::chrono::milliseconds kHermesProbePause{1500};

// The status of `kind` whose programs `missing` (rows of its table, in table
// order) were not found.
AgentStatus not_installed_status(AgentKind kind, std::span<const AgentProgram> missing,
                                 const FolderLookup& folders);

// `codex` where the agent programs are looked for, else the Codex binary
// that the codex-acp package carries beside it; none when neither is there.
std::optional<std::string> find_codex_program(const FolderLookup& folders);

struct CliOutput {
  bool success = false;     // exit code 0
  std::string stdout_text;  // decoded as UTF-8 with replacement
};

// Runs an agent's own command-line program once, hidden, input empty, and
// waits at most 45 s (on the system's clock) for its end and all of its
// output; error output is dropped. Fails with "It could not be run: {}" or
// "It did not answer in time." (the child is then killed).
Result<CliOutput> run_agent_cli(const AgentSystem& system, const std::string& program,
                                const std::vector<std::string>& args);

enum class LoggedIn { yes, no, unknown };

// The boolean `loggedIn` of one JSON value (blanks around it allowed).
LoggedIn read_logged_in(std::string_view output);

// Whether Hermes, as `launch` starts it, offers a way in that is not a
// terminal login: one start, and after 1.5 s a second when the first did not
// show one.
AgentStatus probe_hermes_setup(const AgentSystem& system, const AgentLaunch& launch, std::string_view ready_text);

// The status for a failed agent start: not signed in (with `hint`), or the
// failure as a problem.
AgentStatus status_from_agent_error(const AgentError& error, std::string_view hint);

// The command: fails only for another window than "settings" and for an
// unknown agent id; every other outcome is a status.
Result<AgentStatus> check_agent(const AgentSystem& system, std::string_view window_label, std::string_view agent,
                                const AppConfig& config);

}  // namespace nimbrel
