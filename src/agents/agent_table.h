#pragma once
// The outside coding agents Nimbrel can drive: their ids, the programs each
// needs with the command that installs it, how their programs are found, and
// how one is started (`AgentLaunch`). The remote form of the Hermes launch
// (over ssh) lives in agents/remote.h; `agent_launch_spec` picks it.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "settings/app_config.h"
#include "settings/folders.h"

namespace nimbrel {

enum class AgentKind { claude = 0, codex = 1, antigravity = 2, hermes = 3 };

// One program an agent needs, with the shell text that installs it (shown to
// the user; for Hermes a pointer to its documentation).
struct AgentProgram {
  std::string_view name;
  std::string_view install;
};

// How to start one agent; built anew for every use, never stored.
struct AgentLaunch {
  std::string display_name;
  std::string program;  // full path of the program
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  std::vector<std::string> preferred_modes;
  std::string sign_in_hint;
  std::optional<std::string> remote_folder;  // the working folder on the server (remote Hermes)
  std::optional<std::string> model;
};

inline constexpr std::string_view kNotAnAgentText = "That is not an agent.";

// "claude", "codex", "antigravity", "hermes" (exact); else "That is not an agent.".
Result<AgentKind> parse_agent_id(std::string_view id);

// The agent table.
std::string_view agent_id(AgentKind kind);
std::string_view agent_display_name(AgentKind kind);
std::span<const AgentProgram> agent_programs(AgentKind kind);
std::vector<std::string> agent_preferred_modes(AgentKind kind);
std::string_view agent_sign_in_hint(AgentKind kind);

// The one search for agent programs (and npm, and the OpenSSH programs).
// Folders, in order: every absolute entry of PATH (split at ":"; relative and
// empty entries skipped without touching the disk), then ~/.local/bin of the
// profile folder (left out when it is unknown). The first regular, executable
// file named `program` wins; the answer is the folder as written joined with
// the name, not canonicalised.
std::optional<std::string> find_agent_executable(std::string_view program, const FolderLookup& folders);

// The rows of `programs` that `find_agent_executable` does not find, in order.
std::vector<AgentProgram> missing_agent_programs(std::span<const AgentProgram> programs,
                                                 const FolderLookup& folders);

// How to start `kind` with the current settings: on this computer, or for
// Hermes with `hermes_remote` set, over ssh on the user's server.
Result<AgentLaunch> agent_launch_spec(AgentKind kind, const AppConfig& config, const FolderLookup& folders);

// The folder an agent works in: the `agent_folder` setting (blanks and
// surrounding double quotes trimmed; must be an existing absolute folder), or
// `workspace` in the data folder, made on first use.
Result<std::filesystem::path> ensure_agent_folder(std::string_view setting, const FolderLookup& folders);

}  // namespace nimbrel
