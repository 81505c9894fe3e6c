#include "agents/host_trust.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/guards.h"

namespace nimbrel {

namespace {

// The one lock around every change of known_hosts in this process.
std::mutex& known_hosts_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ssh-keygen -R: drops every line stored under the server's name and leaves
// the previous file beside it as "known_hosts.old".
Result<SshToolOutput> remove_host_lines(const SshContext& ssh, const RemoteHermes& remote,
                                        const std::filesystem::path& known_hosts) {
  return run_ssh_tool(ssh.start, ssh.folders, "ssh-keygen",
                      {"-R", known_hosts_host_name(remote), "-f", known_hosts.string()}, std::nullopt, ssh.stop);
}

}  // namespace

bool fingerprints_confirmed(std::vector<std::string> confirmed, const std::vector<std::string>& scanned) {
  std::sort(confirmed.begin(), confirmed.end());
  return confirmed == scanned;
}

Result<void> hermes_trust(const SshContext& ssh, std::string_view window_label, const RemoteHermes& remote,
                          const std::vector<std::string>& fingerprints) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto scan = scan_host_key(ssh, remote);
  if (!scan) return fail(scan.error());
  if (!fingerprints_confirmed(fingerprints, scan->fingerprints)) {
    return fail("The server's identity changed while you were checking it. Nothing was saved.");
  }

  const auto path = known_hosts_path(ssh.folders);
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(made.error());

  std::lock_guard lock(known_hosts_mutex());
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // Older keys under this name go first. When they cannot, the new lines
    // are not stored either: an old key left beside them would stay trusted.
    auto removed = remove_host_lines(ssh, remote, path);
    if (!removed) return fail("The server could not be remembered: " + removed.error());
    if (!removed->success()) {
      const std::string said(trim(utf8_lossy(removed->stderr_bytes)));
      return fail("The server could not be remembered: " +
                  (said.empty() ? fmt::format("ssh-keygen ended with exit code {}.", removed->exit_code) : said));
    }
  }
  // A file that is there but cannot be read holds the keys of other servers:
  // rewriting it with the new lines alone would lose them.
  // Far more than any list of host keys; a larger file is not rewritten.
  constexpr std::uintmax_t kKnownHostsLimit = std::uintmax_t{16} << 20;
  auto existing = read_file(path, kKnownHostsLimit);
  if (!existing) return fail("The server could not be remembered: " + existing.error());
  std::string content = existing->value_or(std::string());
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += scan->keys;
  if (auto written = write_file_atomic(path, content); !written) {
    return fail("The server could not be remembered: " + written.error());
  }
  return {};
}

Result<void> hermes_forget(const SshContext& ssh, std::string_view window_label, const RemoteHermes& remote,
                           const std::function<void()>& stop_agent_session) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  if (stop_agent_session) stop_agent_session();

  // A host that no other remote command would take (blank, an option, a
  // blank or line break inside) is no server that was ever stored: no tool runs.
  if (!is_ssh_host_token(remote.host)) return {};
  const auto path = known_hosts_path(ssh.folders);
  std::lock_guard lock(known_hosts_mutex());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto removed = remove_host_lines(ssh, remote, path);
  if (!removed) return fail(removed.error());
  auto backup = path;
  backup += ".old";
  std::filesystem::remove(backup, ec);  // a backup that stays is no failure
  return {};
}

}  // namespace nimbrel
