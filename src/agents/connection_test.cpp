#include "agents/connection_test.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "core/guards.h"

namespace nimbrel {

namespace {

// One non-interactive ssh run of `line` on the server, host key checked
// strictly against the program's known_hosts.
Result<SshToolOutput> run_remote(const SshContext& ssh, const RemoteHermes& target, std::string_view line) {
  auto args = ssh_base_args(target, ssh.folders, false);
  if (!args) return fail(args.error());
  args->emplace_back(line);
  return run_ssh_tool(ssh.start, ssh.folders, "ssh", *args, std::nullopt, ssh.stop);
}

// The lines of `text` (split at LF, a CR before it dropped), each trimmed,
// blank ones left out.
std::vector<std::string> filled_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto trimmed = trim(line); !trimmed.empty()) lines.emplace_back(trimmed);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// True when the server let the target's user in, false when it refused the
// user or key; any other outcome is the failure of the whole test.
Result<bool> signs_in(const SshContext& ssh, const RemoteHermes& target) {
  auto out = run_remote(ssh, target, kSignInTestLine);
  if (!out) return fail(out.error());
  if (out->success() && utf8_lossy(out->stdout_bytes).find(kSignInMarker) != std::string::npos) return true;
  const std::string error_text = utf8_lossy(out->stderr_bytes);
  if (to_lower(error_text).find("permission denied") != std::string::npos) return false;
  return fail(classify_ssh_error(error_text));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view connection_state_name(HermesConnectionState state) {
  switch (state) {
    case HermesConnectionState::ready:
      return "ready";
    case HermesConnectionState::no_key:
      return "no_key";
    case HermesConnectionState::no_hermes:
      return "no_hermes";
  }
  return "no_key";
}

nlohmann::ordered_json hermes_connection_to_json(const HermesConnection& connection) {
  nlohmann::ordered_json out;
  out["state"] = connection_state_name(connection.state);
  out["remote"] = remote_hermes_to_json(connection.remote);
  return out;
}

std::string local_account_name() {
  if (auto name = env_text("USERNAME")) return *name;
  if (auto name = env_text("USER")) return *name;
  return {};
}

Result<HermesConnection> hermes_connect(const SshContext& ssh, std::string_view window_label,
                                        const RemoteHermes& remote, std::string_view local_account) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  HermesConnection answer;
  RemoteHermes& work = answer.remote;
  work = remote;
  work.command = "hermes";

  // The caller's key when a file is there, then ssh's own choice of keys.
  std::vector<std::string> keys;
  const std::string given_key(trim(remote.key_path));
  std::error_code ec;
  if (!given_key.empty() && std::filesystem::exists(absolute_key_path(given_key, ssh.folders), ec)) {
    keys.push_back(given_key);
  }
  keys.emplace_back();

  bool accepted = false;
  for (const std::string& user : candidate_ssh_users(remote.user, local_account)) {
    for (const std::string& key : keys) {
      work.user = user;
      work.key_path = key;
      if (auto valid = validate_remote_target(work, ssh.folders); !valid) return fail(valid.error());
      auto in = signs_in(ssh, work);
      if (!in) return fail(in.error());
      accepted = *in;
      if (accepted) break;
    }
    if (accepted) break;
  }
  if (!accepted) {
    work.user = remote.user;
    work.key_path = remote.key_path;
    answer.state = HermesConnectionState::no_key;
    return answer;
  }

  auto search = run_remote(ssh, work, kHermesSearchScript);
  if (!search) return fail(search.error());
  const auto lines = filled_lines(utf8_lossy(search->stdout_bytes));
  if (lines.empty() || (lines.front() != "PATH" && !lines.front().starts_with('/'))) {
    answer.state = HermesConnectionState::no_hermes;
    return answer;
  }
  if (lines.front() != "PATH") work.command = lines.front();
  // A found path with characters the launch line cannot carry stops here.
  if (auto valid = validate_remote_target(work, ssh.folders); !valid) return fail(valid.error());

  auto folder = ensure_workspace(ssh, work);
  if (!folder) return fail(folder.error());
  work.folder = std::move(*folder);
  answer.state = HermesConnectionState::ready;
  return answer;
}

Result<std::string> ensure_workspace(const SshContext& ssh, const RemoteHermes& remote) {
  if (auto valid = validate_remote_target(remote, ssh.folders); !valid) return fail(valid.error());
  auto out = run_remote(ssh, remote, kWorkspaceLine);
  if (!out) return fail(out.error());
  if (!out->success()) return fail(classify_ssh_error(utf8_lossy(out->stderr_bytes)));
  // A login shell may greet first; the path is the first absolute one.
  for (std::string& line : filled_lines(utf8_lossy(out->stdout_bytes))) {
    if (line.starts_with('/')) return std::move(line);
  }
  return fail("The server did not say where the workspace is.");
}

Result<std::string> hermes_workspace(const SshContext& ssh, std::string_view window_label,
                                     const RemoteHermes& remote) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  return ensure_workspace(ssh, remote);
}

}  // namespace nimbrel
