#pragma once
// The remote Hermes host: checking a target before any ssh command line is
// built from it, taking apart an address typed by the user, the user names
// worth trying, the one ssh argument list every remote call uses, the launch
// of Hermes over ssh, the reverse forward of a control run, running one
// OpenSSH program under a time limit, and one sentence for an ssh failure.
//
// Command lines are argument vectors; outside text never becomes an option:
// host, user and command are limited to safe characters and may not begin
// with "-", and the destination always follows "--".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_table.h"
#include "agents/children.h"
#include "base/result.h"
#include "settings/app_config.h"
#include "settings/folders.h"
#include "settings/remote_hermes.h"

namespace nimbrel {

struct ServerAddress {
  std::string user;  // may be empty
  std::string host;  // never empty
  std::uint16_t port = 22;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// What one OpenSSH program left behind; a non-zero exit is no failure here.
struct SshToolOutput {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return exit_code == 0; }
};

inline constexpr std::chrono::seconds kSshToolLimit{30};

// 1..max bytes, not beginning with "-", only ASCII letters, digits and `extra`.
bool check_ssh_token(std::string_view text, std::string_view extra, std::size_t max_len);

// The host test of `validate_remote_target`: letters, digits and ".-:",
// 1 to 253 bytes, not beginning with "-".
bool is_ssh_host_token(std::string_view host);

// Nothing, or the message of the first test that fails. The key file is
// looked for where `absolute_key_path` puts it.
Result<void> validate_remote_target(const RemoteHermes& target, const FolderLookup& folders);

// The key file as ssh is given it: `key_path` trimmed, "~" and "~/..." in the
// user's home folder, any other relative path taken from the home folder (the
// folder the OpenSSH programs run in). Empty when no key is set.
std::string absolute_key_path(std::string_view key_path, const FolderLookup& folders);

Result<ServerAddress> parse_server_address(std::string_view text);

// Configured name, local account name, then the usual cloud accounts;
// normalised, unsafe names dropped, duplicates dropped.
std::vector<std::string> candidate_ssh_users(std::string_view configured, std::string_view local_account);

// `known_hosts` in the per-user data folder.
std::filesystem::path known_hosts_path(const FolderLookup& folders);
// "host", or "[host]:port" when the port is not 22.
std::string known_hosts_host_name(const RemoteHermes& target);

// `tool` is "ssh", "ssh-keyscan" or "ssh-keygen".
Result<std::string> find_ssh_exe(std::string_view tool, const FolderLookup& folders);

// The ssh options, "--" and the destination; callers append the remote
// command line as one more argument. The program's `known_hosts` and the key
// file reach ssh exactly as named: ssh reads "%" tokens and "${NAME}" in
// both, so a path holding "${" is refused, and a "%" is escaped (a key path
// holding one goes as an IdentityFile option, since "-i" cannot escape it).
Result<std::vector<std::string>> ssh_base_args(const RemoteHermes& target, const FolderLookup& folders,
                                               bool interactive);

// The remote form of the agent launch: Hermes on the `remote` server over ssh.
Result<AgentLaunch> remote_hermes_launch(const AppConfig& config, const FolderLookup& folders);

// Adds "-o ExitOnForwardFailure=yes -R 127.0.0.1:<remote>:127.0.0.1:<local>"
// before the first "--" (or at the start when there is none).
void ssh_tunnel_args(AgentLaunch& launch, std::uint16_t remote_port, std::uint16_t local_port);

// Finds `tool` and runs it (see run_ssh_program) in the user's home folder.
Result<SshToolOutput> run_ssh_tool(const ChildStarter& start, const FolderLookup& folders, std::string_view tool,
                                   const std::vector<std::string>& args, std::optional<std::string> input,
                                   std::stop_token stop = {});

// Runs one program hidden: input (when given) written and closed, both outputs
// collected while waiting for the exit, at most `limit` after the input. On
// time-out, or when `stop` is requested, the child is ended and the answer is
// "The server did not answer in time." (the stop gives the same text).
Result<SshToolOutput> run_ssh_program(const ChildStarter& start, const std::string& program, std::string_view tool,
                                      const std::vector<std::string>& args, std::optional<std::string> input,
                                      std::chrono::milliseconds limit = kSshToolLimit, std::stop_token stop = {},
                                      std::optional<std::string> working_dir = std::nullopt);

// One sentence for the standard error of a failed ssh run.
std::string classify_ssh_error(std::string_view error_text);

// ---- host identity -----------------------------------------------------------

// The server's host keys as ssh-keyscan printed them (comments and blank
// lines dropped, each line ended by LF), and one "TYPE fingerprint" entry a
// key, sorted by bytes.
struct HostKeyScan {
  std::string keys;
  std::vector<std::string> fingerprints;
};

struct RemoteIdentity {
  bool trusted = false;
  std::vector<std::string> fingerprints;
};

struct RemoteLookup {
  RemoteHermes remote;
  RemoteIdentity identity;
};

// {"trusted", "fingerprints"} and {"remote", "identity"}, in this order.
nlohmann::ordered_json remote_identity_to_json(const RemoteIdentity& identity);
nlohmann::ordered_json remote_lookup_to_json(const RemoteLookup& lookup);

// What the agents unit needs to run OpenSSH programs.
struct SshContext {
  ChildStarter start;
  FolderLookup folders;
  std::stop_token stop;
};

// ssh-keyscan, then ssh-keygen -l on what it printed. A blank user or command
// is replaced by a placeholder for the validation only.
Result<HostKeyScan> scan_host_key(const SshContext& ssh, const RemoteHermes& target);
// "TYPE fingerprint" for every line of `ssh-keygen -l` output, in line order.
std::vector<std::string> parse_fingerprints(std::string_view keygen_output);
Result<std::vector<std::string>> read_host_identity(const SshContext& ssh, const RemoteHermes& target);
// Whether known_hosts holds a key under the server's name; any failure is false.
bool is_host_known(const SshContext& ssh, const RemoteHermes& target);

// The settings commands. `window_label` is the label the shell gave the
// calling window; only "settings" may call them.
Result<RemoteLookup> hermes_find(const SshContext& ssh, std::string_view window_label, std::string_view address,
                                 const RemoteHermes& current);
Result<RemoteIdentity> hermes_identity(const SshContext& ssh, std::string_view window_label,
                                       const RemoteHermes& remote);

}  // namespace nimbrel
