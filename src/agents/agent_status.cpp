/*
 * Turns the state of an agent into one status with a sentence for the user. `check_agent` sends
 * remote Hermes down its own path, reports missing programs next, and only then runs the check of
 * the agent in question. Claude Code and Codex are asked through their command lines, while
 * Antigravity and Hermes have to open a protocol session. Only a refused window or an unknown id
 * is a failed result; whatever goes wrong during a check becomes a status itself.
 */
#include "agents/agent_status.h"

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/guards.h"
#include "platform/child_drain.h"

namespace nimbrel {

using nlohmann::json;

namespace {

constexpr std::string_view kNodeSite = "https://nodejs.org";

// The install list stays empty here; only `not_installed_status` fills it.
AgentStatus status(AgentState state, std::string detail) { return AgentStatus{state, std::move(detail), {}}; }

// The blank belongs to the test, so a program whose name merely begins with npm does not match.
bool is_npm_command(std::string_view command) { return command.starts_with("npm "); }

// True when the `initialize` reply lists a way in other than a terminal login.
bool offers_provider(const json& init) {
  if (!init.is_object()) return false;
  const auto methods = init.find("authMethods");
  if (methods == init.end() || !methods->is_array()) return false;
  // Anything not plainly marked "terminal" counts as a provider, including an entry without a
  // type. So [{"type":"terminal"}] and [] give false, while [{"type":"terminal"},{"id":"x"}] gives
  // true at its second entry.
  for (const auto& method : *methods) {
    if (!method.is_object()) return true;
    const auto type = method.find("type");
    if (type == method.end() || !type->is_string() || type->get_ref<const std::string&>() != "terminal") return true;
  }
  return false;
}

// The Codex binary of the codex-acp package under `base`, first found in the
// order in which the folders list their entries.
std::optional<std::string> packaged_codex(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  const fs::path vendors = base / "node_modules" / "@agentclientprotocol" / "codex-acp" / "node_modules" / "@openai";
  std::error_code ec;
  // The folders between are listed because their names are not fixed here:
  // @openai/(package)/vendor/(target)/bin/codex. A missing folder sets the error code instead of
  // throwing, which ends the loop and gives nothing.
  for (fs::directory_iterator package(vendors, ec), end; !ec && package != end; package.increment(ec)) {
    // A separate error code for each package: one without a vendor folder fails only its own inner
    // loop, and the outer loop goes on to the next package.
    std::error_code inner;
    for (fs::directory_iterator target(package->path() / "vendor", inner); !inner && target != end;
         target.increment(inner)) {
      const fs::path candidate = target->path() / "bin" / "codex";
      std::error_code kind;
      if (fs::is_regular_file(candidate, kind)) return candidate.string();
    }
  }
  return std::nullopt;
}

AgentStatus check_claude(const AgentSystem& system) {
  const auto claude = find_agent_executable("claude", system.folders);
  if (!claude) return status(AgentState::problem, "Claude Code disappeared.");
  auto run = run_agent_cli(system, *claude, {"auth", "status", "--json"});
  if (!run) return status(AgentState::problem, run.error());
  // The printed JSON decides, not the exit code: a run that exits with an error but prints
  // "loggedIn": false still leads to the sign-in hint instead of a problem.
  switch (read_logged_in(run->stdout_text)) {
    case LoggedIn::yes: return status(AgentState::ready, "Signed in through Claude Code.");
    case LoggedIn::no: return status(AgentState::needs_setup, "Sign in with your Claude account.");
    case LoggedIn::unknown: break;
  }
  return status(AgentState::problem, "Claude Code's sign-in state could not be read. Update Claude Code.");
}

AgentStatus check_codex(const AgentSystem& system) {
  const auto codex = find_codex_program(system.folders);
  if (!codex) return status(AgentState::problem, "The Codex program was not found. Install the connector again.");
  auto run = run_agent_cli(system, *codex, {"login", "status"});
  if (!run) return status(AgentState::problem, run.error());
  // Here the exit code alone decides and the output is ignored, so any non-zero exit reads as not
  // signed in. A program that could not be run or timed out was already reported as a problem
  // above.
  if (run->success) return status(AgentState::ready, "Signed in through Codex.");
  return status(AgentState::needs_setup, "Sign in with your ChatGPT account.");
}

AgentStatus check_antigravity(const AgentSystem& system, const AppConfig& config) {
  auto launch = agent_launch_spec(AgentKind::antigravity, config, system.folders);
  if (!launch) return status(AgentState::problem, launch.error());
  auto folder = ensure_agent_folder(config.agent_folder, system.folders);
  if (!folder) return status(AgentState::problem, folder.error());
  // Opening a session is the test itself; its reply is not looked at, only whether it came. An
  // error that speaks of authentication becomes the Google sign-in hint, any other a problem.
  auto opened = new_session(system.spawner(), *launch, *folder);
  if (!opened) return status_from_agent_error(opened.error(), "Sign in with your Google account.");
  return status(AgentState::ready, "Connected.");
}

AgentStatus check_local_hermes(const AgentSystem& system, const AppConfig& config) {
  auto launch = agent_launch_spec(AgentKind::hermes, config, system.folders);
  if (!launch) return status(AgentState::problem, launch.error());
  return probe_hermes_setup(system, *launch, "Hermes on this computer is ready.");
}

// Everything up to the probe stays on this computer; only the probe reaches
// the server.
AgentStatus check_remote_hermes(const AgentSystem& system, const AppConfig& config) {
  const RemoteHermes& remote = config.remote;
  // The checks follow the order in which the user fills in the setup, and the first gap names the
  // next step. Blank fields are caught before validation, so an untouched form gets this plain
  // request and not a validation error.
  if (trim(remote.host).empty() || trim(remote.user).empty()) {
    return status(AgentState::needs_setup, "Fill in your server's details.");
  }
  if (auto valid = validate_remote_target(remote, system.folders); !valid) return status(AgentState::needs_setup, valid.error());
  if (!is_host_known(system.ssh(), remote)) return status(AgentState::needs_setup, "Confirm the server's identity.");
  // An empty folder means setup, not a problem, so it is caught before the launch is built and
  // before the server is contacted.
  if (remote.folder.empty()) return status(AgentState::needs_setup, "Test the connection.");
  auto launch = agent_launch_spec(AgentKind::hermes, config, system.folders);
  if (!launch) return status(AgentState::problem, launch.error());
  return probe_hermes_setup(system, *launch, "Connected to Hermes on your server.");
}

}  // namespace

std::optional<std::string> AgentSystem::home() const {
  if (!folders) return std::nullopt;
  return folders(KnownFolder::profile);
}

AgentSpawner AgentSystem::spawner() const { return AgentSpawner{start, home()}; }

SshContext AgentSystem::ssh() const { return SshContext{start, folders, {}}; }

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::not_installed: return "not_installed";
    case AgentState::needs_setup: return "needs_setup";
    case AgentState::ready: return "ready";
    case AgentState::problem: return "problem";
  }
  // Reached only by a value outside the enum; such a state reads as a problem.
  return "problem";
}

nlohmann::ordered_json agent_status_to_json(const AgentStatus& status) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& step : status.install) {
    nlohmann::ordered_json entry;
    entry["command"] = step.command;
    entry["runnable"] = step.runnable;
    steps.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["state"] = agent_state_name(status.state);
  out["detail"] = status.detail;
  out["install"] = std::move(steps);
  return out;
}

// Lists a step for each missing program, but marks it runnable only if npm is present and the
// command is an npm one; `install_command_line` joins just the runnable ones. With npm absent and
// one npm program missing, the step is still shown with runnable false, and the detail points to
// Node.js first.
AgentStatus not_installed_status(AgentKind kind, std::span<const AgentProgram> missing,
                                 const FolderLookup& folders) {
  const bool npm = find_agent_executable("npm", folders).has_value();
  AgentStatus out{AgentState::not_installed, {}, {}};
  bool needs_npm = false;
  for (const AgentProgram& program : missing) {
    const bool by_npm = is_npm_command(program.install);
    // One npm command among the missing programs is enough to ask for Node.js; if none needs npm,
    // its absence is not mentioned.
    needs_npm = needs_npm || by_npm;
    out.install.push_back(InstallStep{std::string(program.install), npm && by_npm});
  }
  out.detail = !npm && needs_npm
                   ? fmt::format("Install Node.js from {} first, then come back here.", kNodeSite)
                   : fmt::format("{} is not installed on this computer.", agent_display_name(kind));
  return out;
}

// A codex on its own wins; otherwise the binary packed inside the codex-acp connector is searched
// for, starting from where the connector was found.
std::optional<std::string> find_codex_program(const FolderLookup& folders) {
  if (auto codex = find_agent_executable("codex", folders)) return codex;
  const auto adapter = find_agent_executable("codex-acp", folders);
  if (!adapter) return std::nullopt;
  const std::filesystem::path holder = std::filesystem::path(*adapter).parent_path();
  std::vector<std::filesystem::path> bases = {holder};
  // Covers the layout with programs in bin and packages in lib: for /usr/local/bin/codex-acp the
  // bases are /usr/local/bin and then /usr/local/lib. The root folder is its own parent and a bare
  // name has none, so neither adds a second base.
  if (const auto parent = holder.parent_path(); !parent.empty() && parent != holder) bases.push_back(parent / "lib");
  for (const auto& base : bases) {
    if (auto found = packaged_codex(base)) return found;
  }
  return std::nullopt;
}

// Runs a program to its end and hands back its standard output. A non-zero exit is a normal
// outcome with `success` false; an error means that the program could not be started, read or
// waited for, or ran out of time.
Result<CliOutput> run_agent_cli(const AgentSystem& system, const std::string& program,
                                const std::vector<std::string>& args) {
  ChildSpec spec = piped_child(program, args, system.home());
  // With no input to read, a program that asks a question cannot wait for an answer nobody will
  // type.
  spec.stdin_mode = StdioMode::null;
  auto started = system.start(spec);
  if (!started) return fail(fmt::format("It could not be run: {}", started.error()));
  std::unique_ptr<ChildProcess> child = std::move(*started);
  // What the program prints as errors is read only so that it never blocks.
  DrainLimits keep;
  keep.err = 0;
  auto drained = drain_child(*child, *system.clock, system.clock->deadline_after(kAgentCliLimit), {}, keep);
  // The wait status comes first, because the output and exit code count only once the drain has
  // completed within the limit.
  if (drained.status != WaitStatus::ready) return fail("It did not answer in time.");
  if (drained.read_error) return fail(fmt::format("It could not be run: {}", *drained.read_error));
  if (!drained.exit) return fail(fmt::format("It could not be run: {}", drained.exit.error()));
  return CliOutput{*drained.exit == 0, utf8_lossy(drained.out)};
}

// Only a JSON object with a real boolean `loggedIn` gives yes or no. Broken JSON is returned as a
// discarded value, not thrown, and {"loggedIn":"true"} is unknown because its value is a string.
LoggedIn read_logged_in(std::string_view output) {
  const std::string_view text = trim(output);
  const json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return LoggedIn::unknown;
  const auto logged_in = value.find("loggedIn");
  if (logged_in == value.end() || !logged_in->is_boolean()) return LoggedIn::unknown;
  return logged_in->get<bool>() ? LoggedIn::yes : LoggedIn::no;
}

// Tries at most two sessions. The first can only end the probe with ready: its error, like a reply
// without a provider, just leads to the pause and the second try, whose outcome is final.
AgentStatus probe_hermes_setup(const AgentSystem& system, const AgentLaunch& launch, std::string_view ready_text) {
  const auto first = new_session(system.spawner(), launch, std::nullopt);
  if (first && offers_provider(*first)) return status(AgentState::ready, std::string(ready_text));
  // A Hermes that is still starting up may not list its providers yet.
  system.clock->sleep_for(kHermesProbePause);
  const auto second = new_session(system.spawner(), launch, std::nullopt);
  if (!second) return status_from_agent_error(second.error(), "Set up Hermes.");
  if (offers_provider(*second)) return status(AgentState::ready, std::string(ready_text));
  return status(AgentState::needs_setup, "Hermes has no AI provider set up yet.");
}

// Separates a missing sign-in from a real fault. Code -32000 with the text "Authentication
// required" contains "auth" once lower-cased and gives needs_setup with the caller's hint; the
// same code with another text stays a problem in the agent's own words. The text is tested too,
// since the code alone does not settle the cause.
AgentStatus status_from_agent_error(const AgentError& error, std::string_view hint) {
  if (error.kind == AgentError::Kind::rpc) {
    if (error.code == -32000 && to_lower(error.text).find("auth") != std::string::npos) {
      return status(AgentState::needs_setup, std::string(hint));
    }
    return status(AgentState::problem, error.text);
  }
  // Errors that are not the agent's own replies pass through the ssh wording, for local agents as
  // well as for remote Hermes.
  return status(AgentState::problem, classify_ssh_error(error.text));
}

Result<AgentStatus> check_agent(const AgentSystem& system, std::string_view window_label, std::string_view agent,
                                const AppConfig& config) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto kind = parse_agent_id(agent);
  if (!kind) return fail(kind.error());
  // Must come before the search for missing programs: remote Hermes runs on the server, so its
  // absence from this computer must not be reported as not installed.
  if (*kind == AgentKind::hermes && config.hermes_remote) return check_remote_hermes(system, config);

  const auto missing = missing_agent_programs(agent_programs(*kind), system.folders);
  if (!missing.empty()) return not_installed_status(*kind, missing, system.folders);
  switch (*kind) {
    case AgentKind::claude: return check_claude(system);
    case AgentKind::codex: return check_codex(system);
    case AgentKind::antigravity: return check_antigravity(system, config);
    case AgentKind::hermes: return check_local_hermes(system, config);
  }
  return status(AgentState::problem, std::string(kNotAnAgentText));
}

}  // namespace nimbrel
