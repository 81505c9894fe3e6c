/*
 * Turns the settings for a Hermes server into ssh command lines and runs the OpenSSH tools that
 * look up the server's identity. An address is parsed into a target, the target is checked, and
 * its host keys are scanned and shown as fingerprints; a launch is built only once a known_hosts
 * file and a remote folder exist. The program's own known_hosts file in the config folder links
 * these steps: the lookup searches it and the connections check the server against it. Target
 * checks must come before building arguments, because ssh_base_args does not check host and user
 * itself.
 */
#include "agents/remote.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/guards.h"
#include "platform/child_drain.h"
#include "settings/data_folder.h"

namespace nimbrel {

namespace {

// Compares plain ranges instead of using the C library's test, whose result depends on the locale;
// bytes of a multi-byte character therefore never pass.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A path as the value of an ssh option. ssh reads the value like a line of
// its configuration (inside double quotes a backslash escapes "\\" and
// "\""), then expands "%" tokens ("%%" is a literal "%") and "${NAME}", which
// cannot be escaped: `refusal` (with the path) answers a path holding "${".
Result<std::string> ssh_path_value(std::string_view path, std::string_view refusal) {
  // Refused before any escaping, since no escape would keep ssh from expanding it.
  if (path.find("${") != std::string_view::npos) return fail(fmt::format("{}{}", refusal, path));
  std::string out = "\"";
  // One character may gain a prefix: a%b becomes "a%%b" and a"b becomes "a\"b", both with the
  // outer quotes that keep spaces within the value.
  for (char c : path) {
    if (c == '%') out += '%';
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

constexpr std::string_view kKeyDollarRefusal = "ssh cannot use a key file whose path holds ${: ";
constexpr std::string_view kHostsDollarRefusal = "ssh cannot use a data folder whose path holds ${: ";

// Empty text is not a number, so "box:" is not taken as a host with a port.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Accepts ASCII letters, digits and the characters of `extra`, from 1 to `max_len` bytes.
bool check_ssh_token(std::string_view text, std::string_view extra, std::size_t max_len) {
  if (text.empty() || text.size() > max_len) return false;
  // A leading dash would let the value be read as an option by ssh. Inside the text it is fine
  // when `extra` allows it: "web-1" passes, "-web" does not.
  if (text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// The colon admits IPv6 addresses; square brackets are not in the set, so a bracketed form is
// refused.
bool is_ssh_host_token(std::string_view host) { return check_ssh_token(host, ".-:", 253); }

Result<void> validate_remote_target(const RemoteHermes& target, const FolderLookup& folders) {
  if (!is_ssh_host_token(target.host)) {
    return fail("Enter the server's address, such as 203.0.113.10 or hermes.example.com.");
  }
  if (!check_ssh_token(target.user, "._-", 64)) return fail("Enter the user name you sign in to the server with.");
  if (target.port == 0) return fail("The SSH port is usually 22.");
  // Spaces and quotes are not in the set, so the command is a single word without arguments.
  if (!check_ssh_token(target.command, "._-/~", 200)) {
    return fail("The Hermes command may only hold letters, numbers, and . _ - / ~");
  }
  const std::string key(trim(target.key_path));
  if (!key.empty()) {
    // The check runs on the absolute path, the one ssh will get, while the last message shows the
    // key as it was typed. A blank key path is valid and leaves the choice of key to ssh.
    const std::string file = absolute_key_path(key, folders);
    if (auto value = ssh_path_value(file, kKeyDollarRefusal); !value) return fail(value.error());
    // With an error code the file test does not throw; a path that cannot be examined counts as a
    // missing file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return fail("The SSH key file does not exist: " + key);
  }
  return {};
}

// Makes a key path independent of the directory the program runs in. With the home folder
// /home/me, both "keys/id" and "~/keys/id" give a path below /home/me, "~" gives the folder
// itself, and an absolute path is only trimmed. Blank input gives an empty string, which callers
// read as no key.
std::string absolute_key_path(std::string_view key_path, const FolderLookup& folders) {
  const std::string_view key = trim(key_path);
  if (key.empty()) return {};
  std::filesystem::path path(key);
  if (path.is_absolute()) return std::string(key);
  std::optional<std::string> home;
  if (folders) home = folders(KnownFolder::profile);
  // Without a home folder the current directory is the base, and a leading "~" stays an ordinary
  // character.
  if (!home || home->empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? std::string(key) : absolute.string();
  }
  if (key == "~") return *home;
  if (key.starts_with("~/")) path = std::filesystem::path(key.substr(2));
  return (std::filesystem::path(*home) / path).string();
}

// Splits what the user typed into user, host and port: "me@box:2222" gives me, box and 2222, and
// "box" gives an empty user and port 22. The characters of user and host are not checked here;
// validate_remote_target does that.
Result<ServerAddress> parse_server_address(std::string_view text) {
  std::string_view rest = trim(text);
  while (rest.starts_with("ssh://")) rest.remove_prefix(6);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ServerAddress out;
  // The last "@" divides, so one inside the user part stays there and fails the later check.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    out.user = std::string(trim(rest.substr(0, at)));
    rest = trim(rest.substr(at + 1));
  }
  const auto colon = rest.find(':');
  // Exactly one colon can introduce a port. Text with more, such as fe80::1, is taken whole as an
  // IPv6 address with port 22.
  const bool one_colon = colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos;
  if (one_colon && all_digits(rest.substr(colon + 1))) {
    std::string_view digits = rest.substr(colon + 1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are gone by now, so "00022" has become "22". The length is tested first, which
    // keeps std::stoul from throwing on a very long number; 70000 has five digits and fails the
    // second test.
    if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
      return fail("The port must be a number from 1 to 65535.");
    }
    out.host = std::string(rest.substr(0, colon));
    out.port = static_cast<std::uint16_t>(std::stoul(std::string(digits)));
  } else {
    out.host = std::string(rest);
    out.port = 22;
  }
  if (out.host.empty()) return fail("Enter the server's address, such as 203.0.113.10.");
  return out;
}

// Lists user names in a fixed order of preference: the configured one, the local account, then
// common server accounts.
std::vector<std::string> candidate_ssh_users(std::string_view configured, std::string_view local_account) {
  const std::string_view candidates[] = {configured, local_account, "root", "ubuntu", "debian", "admin", "ec2-user"};
  std::vector<std::string> out;
  for (std::string_view raw : candidates) {
    std::string name;
    // Lower-cases the name and drops spaces inside it, so a local account "Web Admin" becomes
    // "webadmin".
    for (char c : to_lower(trim(raw))) {
      if (!is_ascii_space(c)) name += c;
    }
    if (!check_ssh_token(name, "._-", 64)) continue;
    // Compared after the clean-up, so a configured "Root" removes the later "root" and keeps its
    // own earlier place.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::filesystem::path known_hosts_path(const FolderLookup& folders) { return config_dir(folders) / "known_hosts"; }

std::string known_hosts_host_name(const RemoteHermes& target) {
  // OpenSSH files a host on another port as "[box]:2222" and on port 22 as plain "box"; a lookup
  // with the wrong form would find nothing.
  if (target.port == 22) return target.host;
  return fmt::format("[{}]:{}", target.host, target.port);
}

Result<std::string> find_ssh_exe(std::string_view tool, const FolderLookup& folders) {
  if (auto hit = find_agent_executable(tool, folders)) return *hit;
  // The system's own OpenSSH client, when PATH does not lead to it.
  const std::string system_copy = fmt::format("/usr/bin/{}", tool);
  std::error_code ec;
  if (std::filesystem::is_regular_file(system_copy, ec)) return system_copy;
  return fail(fmt::format("`{}` was not found. Install the OpenSSH client: Debian's package openssh-client.", tool));
}

// Builds everything up to the destination, which comes last so that a caller can append the remote
// command. It fails only when the known_hosts or key path cannot be written as an ssh option.
Result<std::vector<std::string>> ssh_base_args(const RemoteHermes& target, const FolderLookup& folders,
                                               bool interactive) {
  auto hosts_file = ssh_path_value(utf8_lossy(known_hosts_path(folders).string()), kHostsDollarRefusal);
  if (!hosts_file) return fail(hosts_file.error());
  std::vector<std::string> args;
  if (interactive) {
    args.push_back("-t");
  } else {
    // BatchMode makes ssh fail instead of asking for a password or passphrase, since nobody could
    // answer the prompt; -T asks for no terminal.
    args.insert(args.end(), {"-T", "-o", "BatchMode=yes"});
  }
  // A server whose key is absent from the file or differs from it is refused, with no question and
  // no new entry.
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=yes"});
  args.insert(args.end(), {"-o", "UserKnownHostsFile=" + *hosts_file});
  // A server that stops answering is given up after about 45 seconds, three unanswered checks 15
  // seconds apart.
  args.insert(args.end(), {"-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"});
  args.insert(args.end(), {"-p", std::to_string(target.port)});
  if (const std::string key = absolute_key_path(target.key_path, folders); !key.empty()) {
    auto value = ssh_path_value(key, kKeyDollarRefusal);
    if (!value) return fail(value.error());
    // A path without "%" can be passed unquoted as an argument of its own. Otherwise the escaped
    // form is needed: /k/50%.pem becomes IdentityFile="/k/50%%.pem". The "${" refusal above holds
    // for both forms.
    if (key.find('%') == std::string::npos) {
      args.insert(args.end(), {"-i", key});
    } else {
      args.insert(args.end(), {"-o", "IdentityFile=" + *value});
    }
    // Keeps ssh from also offering the keys of a running ssh agent, which could use up the
    // server's allowed attempts before the chosen key is tried.
    args.insert(args.end(), {"-o", "IdentitiesOnly=yes"});
  }
  // Ends the options; ssh_tunnel_args looks for this mark to find where it may insert more.
  args.push_back("--");
  args.push_back(target.user + "@" + target.host);
  return args;
}

// Builds the launch for an agent that speaks over ssh's standard input and output. With the
// command "hermes" the last argument is bash -lc 'exec hermes acp': the login shell loads the
// server account's profile, and exec replaces it with the agent.
Result<AgentLaunch> remote_hermes_launch(const AppConfig& config, const FolderLookup& folders) {
  const RemoteHermes& target = config.remote;
  if (auto valid = validate_remote_target(target, folders); !valid) return fail(valid.error());
  const auto hosts = known_hosts_path(folders);
  std::error_code ec;
  // Both the folder and the known_hosts file must exist beforehand; without the file strict
  // checking would refuse every server.
  if (target.folder.empty() || !std::filesystem::is_regular_file(hosts, ec)) {
    return fail("Open Settings and test the connection to your Hermes server first.");
  }
  auto args = ssh_base_args(target, folders, false);
  if (!args) return fail(args.error());
  AgentLaunch launch;
  launch.args = std::move(*args);
  // `command` passed validation (letters, digits and . _ - / ~ only), so it
  // is safe verbatim inside the single quotes and a leading ~ still expands.
  launch.args.push_back(fmt::format("bash -lc 'exec {} {}'", target.command, "acp"));
  auto ssh = find_ssh_exe("ssh", folders);
  if (!ssh) return fail(ssh.error());
  launch.program = *ssh;
  launch.display_name = "Hermes";
  // A turn fails as soon as the agent reports a switch to a mode that is not in this list.
  launch.preferred_modes = {"default"};
  launch.sign_in_hint = std::string(agent_sign_in_hint(AgentKind::hermes));
  launch.remote_folder = target.folder;
  if (auto it = config.agent_models.find("hermes"); it != config.agent_models.end() && !it->second.empty()) {
    launch.model = it->second;
  }
  return launch;
}

// Makes a port on the server's loopback address lead to a port on this machine's loopback address,
// so neither end is reachable from other machines.
void ssh_tunnel_args(AgentLaunch& launch, std::uint16_t remote_port, std::uint16_t local_port) {
  // The options must stand before "--", because after the destination ssh would take them as part
  // of the remote command. Without the mark they go to the front.
  auto at = std::find(launch.args.begin(), launch.args.end(), "--");
  if (at == launch.args.end()) at = launch.args.begin();
  // ExitOnForwardFailure ends the connection when the server's port is taken, instead of leaving
  // an agent running without its tunnel.
  launch.args.insert(at, {"-o", "ExitOnForwardFailure=yes", "-R",
                          fmt::format("127.0.0.1:{}:127.0.0.1:{}", remote_port, local_port)});
}

// Finds the tool and runs it in the home folder, when there is one, under the shared time limit
// kSshToolLimit.
Result<SshToolOutput> run_ssh_tool(const ChildStarter& start, const FolderLookup& folders, std::string_view tool,
                                   const std::vector<std::string>& args, std::optional<std::string> input,
                                   std::stop_token stop) {
  auto program = find_ssh_exe(tool, folders);
  if (!program) return fail(program.error());
  std::optional<std::string> home;
  if (folders) home = folders(KnownFolder::profile);
  return run_ssh_program(start, *program, tool, args, std::move(input), kSshToolLimit, stop, std::move(home));
}

// A result means that the tool ran to its end, not that it succeeded: a nonzero exit code is
// returned with the output for the caller to judge.
Result<SshToolOutput> run_ssh_program(const ChildStarter& start, const std::string& program, std::string_view tool,
                                      const std::vector<std::string>& args, std::optional<std::string> input,
                                      std::chrono::milliseconds limit, std::stop_token stop,
                                      std::optional<std::string> working_dir) {
  ChildSpec launch = piped_child(program, args, working_dir);
  // Without input the tool reads an immediate end of file and cannot wait for typing.
  launch.stdin_mode = input ? StdioMode::pipe : StdioMode::null;
  auto started = start(launch);
  if (!started) return fail(fmt::format("`{}` could not start: {}", tool, started.error()));
  std::unique_ptr<ChildProcess> child = std::move(*started);

  if (input) {
    if (auto written = child->write_stdin(*input); !written) {
      // The child is ended and waited for before the error is returned, so no process is left
      // behind.
      child->kill_tree();
      child->wait();
      return fail(written.error());
    }
    // Closing the pipe marks the end of the input; ssh-keygen reading from "-" would otherwise
    // keep waiting for more.
    child->close_stdin();
  }

  auto drained = drain_child(*child, real_clock(), real_clock().deadline_after(limit), std::move(stop));
  if (drained.status != WaitStatus::ready) return fail("The server did not answer in time.");
  if (!drained.exit) return fail(drained.exit.error());
  SshToolOutput output;
  output.exit_code = *drained.exit;
  output.stdout_bytes = std::move(drained.out);
  output.stderr_bytes = std::move(drained.err);
  return output;
}

// Turns ssh's error output into a sentence for the user. The first match wins, from specific
// causes to general ones, so "permission denied" is reported as a refused key even if the text
// also holds "refused".
std::string classify_ssh_error(std::string_view error_text) {
  const std::string lower = to_lower(error_text);
  auto has = [&](std::string_view piece) { return lower.find(piece) != std::string::npos; };
  if (has("tailscale ssh requires an additional check")) {
    return "This server uses Tailscale SSH, which needs your approval once. In a terminal run `ssh user@address` "
           "(the same address as above), open the link it shows, approve it, then press Connect again.";
  }
  if (has("permission denied")) {
    return "The server refused the key. Add your public key to the server, and check the user name and key file.";
  }
  if (has("host key verification failed") || has("identification has changed")) {
    return "The server's identity is not the one you confirmed. Check it again before going on.";
  }
  if (has("timed out") || has("refused") || has("resolve")) {
    return "The server could not be reached. Check the address and port.";
  }
  std::string_view rest = error_text;
  // With no known cause, the last line that is not blank is used, as ssh prints banners and
  // warnings before the final reason. "Warning: x\r\nBad port\n" gives "Bad port".
  std::optional<std::string_view> last;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) last = line;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (!last) return "SSH failed without saying why.";
  return std::string(take_chars(trim(*last), 240));
}

}  // namespace nimbrel

namespace nimbrel {

namespace {

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b", with no empty line at the end; empty text gives no lines. The
  // views point into `text`, so the caller must keep it alive while using them.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

nlohmann::ordered_json remote_identity_to_json(const RemoteIdentity& identity) {
  nlohmann::ordered_json out;
  out["trusted"] = identity.trusted;
  out["fingerprints"] = identity.fingerprints;
  return out;
}

nlohmann::ordered_json remote_lookup_to_json(const RemoteLookup& lookup) {
  nlohmann::ordered_json out;
  out["remote"] = remote_hermes_to_json(lookup.remote);
  out["identity"] = remote_identity_to_json(lookup.identity);
  return out;
}

// Shortens ssh-keygen's listing to type and fingerprint: "256 SHA256:abc me@box (ED25519)" becomes
// "ED25519 SHA256:abc". Lines with fewer than two fields are skipped.
std::vector<std::string> parse_fingerprints(std::string_view keygen_output) {
  std::vector<std::string> entries;
  for (std::string_view line : split_lines(keygen_output)) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
      rest = trim_start(rest);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (fields.size() < 2) continue;
    std::string_view type = line;
    // The key's comment may hold brackets too, so the type is taken after the last "(". A line
    // without one is used whole as the type.
    if (const auto open = line.rfind('('); open != std::string_view::npos) type = line.substr(open + 1);
    while (!type.empty() && type.back() == ')') type.remove_suffix(1);
    entries.push_back(fmt::format("{} {}", type, fields[1]));
  }
  return entries;
}

// Fetches the server's public keys without signing in. `keys` receives them one per line, and
// `fingerprints` the short forms of the same keys.
Result<HostKeyScan> scan_host_key(const SshContext& ssh, const RemoteHermes& target) {
  RemoteHermes checked = target;
  if (trim(checked.user).empty()) checked.user = "user";
  if (trim(checked.command).empty()) checked.command = "hermes";
  if (auto valid = validate_remote_target(checked, ssh.folders); !valid) return fail(valid.error());

  auto scan = run_ssh_tool(ssh.start, ssh.folders, "ssh-keyscan",
                           {"-T", "10", "-p", std::to_string(target.port), "--", target.host}, std::nullopt, ssh.stop);
  // The exit code is not looked at; whether any key lines remain after filtering decides.
  if (!scan) return fail(scan.error());
  HostKeyScan out;
  const std::string printed = utf8_lossy(scan->stdout_bytes);
  for (std::string_view line : split_lines(printed)) {
    // ssh-keyscan can print comment lines that begin with "#"; they are no keys and would
    // otherwise count as an identity.
    if (line.starts_with("#") || trim(line).empty()) continue;
    out.keys += line;
    out.keys += '\n';
  }
  if (out.keys.empty()) return fail("The server did not show its identity. Check the address and port.");

  // The keys go in through standard input, which "-f -" selects, so no temporary file is needed.
  auto keygen = run_ssh_tool(ssh.start, ssh.folders, "ssh-keygen", {"-l", "-f", "-"}, out.keys, ssh.stop);
  if (!keygen) return fail(keygen.error());
  out.fingerprints = parse_fingerprints(utf8_lossy(keygen->stdout_bytes));
  if (out.fingerprints.empty()) return fail("The server's identity could not be read.");
  // The server's keys can arrive in any order; sorting gives the same list for the same set of
  // keys.
  std::sort(out.fingerprints.begin(), out.fingerprints.end());
  return out;
}

Result<std::vector<std::string>> read_host_identity(const SshContext& ssh, const RemoteHermes& target) {
  auto scan = scan_host_key(ssh, target);
  if (!scan) return fail(scan.error());
  return std::move(scan->fingerprints);
}

// Tells whether the known_hosts file has an entry under the target's name and port. A missing file
// answers no without starting a process, and so does a tool that cannot run.
bool is_host_known(const SshContext& ssh, const RemoteHermes& target) {
  const auto path = known_hosts_path(ssh.folders);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto found = run_ssh_tool(ssh.start, ssh.folders, "ssh-keygen",
                            {"-F", known_hosts_host_name(target), "-f", path.string()}, std::nullopt, ssh.stop);
  return found && found->success();
}

// Looks up a server from a typed address. The window is checked first, so a refused one starts no
// process; any failure after that returns an error and no partial lookup.
Result<RemoteLookup> hermes_find(const SshContext& ssh, std::string_view window_label, std::string_view address,
                                 const RemoteHermes& current) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto parsed = parse_server_address(address);
  if (!parsed) return fail(parsed.error());
  RemoteLookup lookup;
  lookup.remote.host = parsed->host;
  lookup.remote.port = parsed->port;
  // A user typed in the address wins over the configured one.
  lookup.remote.user = parsed->user.empty() ? current.user : parsed->user;
  lookup.remote.key_path = current.key_path;
  // Command and folder belong to the server configured before, so they are not carried over. With
  // the folder empty, remote_hermes_launch refuses this target until one is filled in.
  lookup.remote.command = "hermes";
  lookup.remote.folder.clear();
  auto fingerprints = read_host_identity(ssh, lookup.remote);
  if (!fingerprints) return fail(fingerprints.error());
  lookup.identity.fingerprints = std::move(*fingerprints);
  lookup.identity.trusted = is_host_known(ssh, lookup.remote);
  return lookup;
}

// Does the same identity check as hermes_find for a target that is already complete, and uses its
// user, key and command unchanged.
Result<RemoteIdentity> hermes_identity(const SshContext& ssh, std::string_view window_label,
                                       const RemoteHermes& remote) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto fingerprints = read_host_identity(ssh, remote);
  if (!fingerprints) return fail(fingerprints.error());
  RemoteIdentity identity;
  identity.fingerprints = std::move(*fingerprints);
  identity.trusted = is_host_known(ssh, remote);
  return identity;
}

}  // namespace nimbrel
