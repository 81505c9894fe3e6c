/*
 * Turns an agent kind and the current settings into an `AgentLaunch`, from fixed tables and a
 * search of the disk. `agent_launch_spec` picks the remote or the local way; the local way needs
 * the path of every program in the kind's table before it fills in the launch.
 * `missing_agent_programs` uses the same search, so both agree on what counts as installed.
 * Results of the search are not kept: PATH and the disk are read again on each call, so a program
 * installed in the meantime is found by the next one.
 */
#include "agents/agent_table.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "agents/remote.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "settings/data_folder.h"

namespace nimbrel {

namespace {

// The vendors' addresses are configuration of this build, not settings.
// Antigravity's maker gives its install command for Windows PowerShell only,
// so on this system its entry is a pointer to the maker's page, as Hermes's is.
constexpr std::string_view kAntigravityInstall =
    "See antigravity.example.com/docs (its maker offers no install command for Linux)";
constexpr std::string_view kHermesInstall = "See hermes-agent.example.com/docs";

// npm installs under the user's own ~/.local (programs in ~/.local/bin, where
// the program looks too): a global install into the system's Node.js folders
// needs root, which the user is not.
constexpr std::array<AgentProgram, 2> kClaudePrograms = {{
    {"claude", "npm install -g --prefix ~/.local @anthropic-ai/claude-code"},
    {"claude-agent-acp",
     "npm install -g --prefix ~/.local --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0"},
}};
// Row order matters: `local_launch` picks programs by index, and for this kind starts row 0.
constexpr std::array<AgentProgram, 1> kCodexPrograms = {{
    {"codex-acp", "npm install -g --prefix ~/.local @agentclientprotocol/codex-acp@2.12.1"},
}};
constexpr std::array<AgentProgram, 1> kAntigravityPrograms = {{{"agy", kAntigravityInstall}}};
constexpr std::array<AgentProgram, 1> kHermesPrograms = {{{"hermes", kHermesInstall}}};

// Gives the joined path only when it names a file this process may execute; every other outcome is
// none, so the search can go on to the next folder.
std::optional<std::string> try_folder(std::string_view folder, std::string_view program) {
  // An empty PATH entry traditionally means the current directory. Refusing it, and relative ones
  // such as ".", keeps programs lying in the working folder from being started.
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::string path(folder);
  if (path.back() != '/') path += '/';
  path += program;
  std::error_code ec;
  // Follows symbolic links, so a linked program counts, while a directory of that name does not,
  // though it may carry the execute bit. With `ec`, a failed lookup gives false instead of
  // throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

Result<AgentLaunch> local_launch(AgentKind kind, const AppConfig& config, const FolderLookup& folders) {
  // Runs parallel to the rows of the kind's table, which the indexes in the switch below rely on;
  // the first missing program ends the launch.
  std::vector<std::string> found;
  for (const AgentProgram& program : agent_programs(kind)) {
    auto path = find_agent_executable(program.name, folders);
    if (!path) {
      return fail(fmt::format("{} is not installed: `{}` was not found. Install it with: {}",
                              agent_display_name(kind), program.name, program.install));
    }
    found.push_back(std::move(*path));
  }
  AgentLaunch launch;
  switch (kind) {
    case AgentKind::claude:
      // Row 1, `claude-agent-acp`, is the program started; row 0, `claude`, is only handed to it
      // by path in the environment.
      launch.program = found[1];
      launch.env = {{"CLAUDE_CODE_EXECUTABLE", utf8_lossy(found[0])}, {"ENABLE_TOOL_SEARCH", "false"}};
      break;
    case AgentKind::codex:
      launch.program = found[0];
      launch.env = {{"INITIAL_AGENT_MODE", "read-only"}};
      break;
    case AgentKind::antigravity:
    case AgentKind::hermes:
      launch.program = found[0];
      launch.args = {"acp"};
      break;
  }
  launch.display_name = std::string(agent_display_name(kind));
  launch.preferred_modes = agent_preferred_modes(kind);
  launch.sign_in_hint = std::string(agent_sign_in_hint(kind));
  // An empty entry counts as no choice and leaves `launch.model` unset.
  if (auto it = config.agent_models.find(std::string(agent_id(kind)));
      it != config.agent_models.end() && !it->second.empty()) {
    launch.model = it->second;
  }
  return launch;
}

}  // namespace

Result<AgentKind> parse_agent_id(std::string_view id) {
  if (id == "claude") return AgentKind::claude;
  if (id == "codex") return AgentKind::codex;
  if (id == "antigravity") return AgentKind::antigravity;
  if (id == "hermes") return AgentKind::hermes;
  return fail(std::string(kNotAnAgentText));
}

// The inverse of `parse_agent_id`, and also the key into `config.agent_models`: with a changed id,
// a model saved under the old one is no longer found.
std::string_view agent_id(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return "claude";
    case AgentKind::codex: return "codex";
    case AgentKind::antigravity: return "antigravity";
    case AgentKind::hermes: return "hermes";
  }
  return "claude";
}

std::string_view agent_display_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return "Claude Code";
    case AgentKind::codex: return "Codex";
    case AgentKind::antigravity: return "Antigravity";
    case AgentKind::hermes: return "Hermes";
  }
  return "Claude Code";
}

// The span views constant tables of static storage, so it stays valid after the call.
std::span<const AgentProgram> agent_programs(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return kClaudePrograms;
    case AgentKind::codex: return kCodexPrograms;
    case AgentKind::antigravity: return kAntigravityPrograms;
    case AgentKind::hermes: return kHermesPrograms;
  }
  return kClaudePrograms;
}

std::vector<std::string> agent_preferred_modes(AgentKind kind) {
  switch (kind) {
    case AgentKind::codex: return {"read-only"};
    case AgentKind::antigravity: return {"default", "ask", "read-only"};
    case AgentKind::claude:
    case AgentKind::hermes: return {"default"};
  }
  return {"default"};
}

std::string_view agent_sign_in_hint(AgentKind kind) {
  return kind == AgentKind::hermes ? "Open Settings and set Hermes up." : "Open Settings and choose Sign in.";
}

std::optional<std::string> find_agent_executable(std::string_view program, const FolderLookup& folders) {
  // A name with a separator would escape the folders searched.
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      // "/usr/bin::bin:/opt/x" gives "/usr/bin", "", "bin" and "/opt/x"; `try_folder` refuses the
      // middle two. Without a further colon, `substr` takes all that is left and the loop ends
      // after that entry.
      const auto colon = rest.find(':');
      if (auto hit = try_folder(rest.substr(0, colon), program)) return hit;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!folders) return std::nullopt;
  const auto profile = folders(KnownFolder::profile);
  if (!profile || profile->empty()) return std::nullopt;
  // Matches the `--prefix ~/.local` of the npm install commands, so their programs are found even
  // when PATH lacks this folder.
  return try_folder((std::filesystem::path(*profile) / ".local" / "bin").string(), program);
}

std::vector<AgentProgram> missing_agent_programs(std::span<const AgentProgram> programs,
                                                 const FolderLookup& folders) {
  std::vector<AgentProgram> missing;
  for (const AgentProgram& program : programs) {
    if (!find_agent_executable(program.name, folders)) missing.push_back(program);
  }
  return missing;
}

Result<AgentLaunch> agent_launch_spec(AgentKind kind, const AppConfig& config, const FolderLookup& folders) {
  // Decided before any local search, so `hermes` missing on this computer does not fail the launch
  // through `local_launch`.
  if (kind == AgentKind::hermes && config.hermes_remote) return remote_hermes_launch(config, folders);
  return local_launch(kind, config, folders);
}

Result<std::filesystem::path> ensure_agent_folder(std::string_view setting, const FolderLookup& folders) {
  std::string_view text = trim(setting);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Text that is left must name a usable folder: a wrong setting fails instead of falling back to
  // the workspace. A setting of only blanks or `""` is empty by now and gets the workspace.
  if (!text.empty()) {
    const std::filesystem::path folder(text);
    std::error_code ec;
    if (folder.is_absolute() && std::filesystem::is_directory(folder, ec)) return folder;
    return fail(fmt::format("The agent's folder does not exist: {}", text));
  }
  const auto workspace = config_dir(folders) / "workspace";
  if (auto made = create_private_dir(workspace); !made) {
    return fail(fmt::format("The agent's workspace could not be made: {}", made.error()));
  }
  return workspace;
}

}  // namespace nimbrel
