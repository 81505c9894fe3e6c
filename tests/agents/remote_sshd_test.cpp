// The remote-host operations against a real OpenSSH server on 127.0.0.1, and
// the remote launch end to end: ssh carrying the ACP agent built from the
// official SDK, started on the "server" by the remote command line.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/acp.h"
#include "agents/remote.h"
#include "platform/linux/linux_desktop.h"
#include "sshd_fixture.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// SshdTest supplies the running server, the ssh_ context, the data_ folder and the count of
// started children. A test begins with no known_hosts file, and the program's ssh arguments demand
// strict host checking, so a test that wants to sign in must call trust() first.
class RemoteSshd : public test::SshdTest {
 protected:
  RemoteSshd() : SshdTest("remote_sshd") {}
  void SetUp() override {
    SshdTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it is checked here
    // before going on. The folder has to exist because std::ofstream in trust() creates files but
    // no folders.
    if (!HasFatalFailure()) fs::create_directories(data_ / "nimbrel");
  }

  // Appends, so earlier lines stay valid; a test that wants other keys removes the file first.
  // `keys` must end in a newline or the next call would join two entries. The temporary stream
  // closes with the statement, so the file is complete before ssh reads it.
  void trust(const std::string& keys) { std::ofstream(known_hosts(), std::ios::app) << keys; }
};

// Takes the second word of what `ssh-keygen -l` prints, as a reference made without the program's
// own scan. For "256 SHA256:abc me (ED25519)" the first blank is at 3 and the next at 14, so 14 -
// 3 - 1 = 10 characters from position 4 give "SHA256:abc".
std::string keygen_fingerprint(const fs::path& pub) {
  ProcessOptions o;
  o.argv = {"ssh-keygen", "-l", "-f", pub.string()};
  o.stdout_mode = Stdio::pipe;
  auto p = Subprocess::start(o);
  auto out = p->communicate("");
  const std::string line = out->stdout_bytes;
  const auto a = line.find(' ');
  return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
}

TEST_F(RemoteSshd, KeyScanGivesSortedFingerprintsOfEveryHostKey) {
  RemoteHermes target = server();
  // validate_remote_target refuses an empty user, yet the scan must work without one: a host key
  // belongs to the address and port, not to an account.
  target.user = "";     // placeholders stand in for the validation only
  target.command = " ";
  auto scan = scan_host_key(ssh_, target);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // The order is alphabetical by key type, ECDSA, ED25519, RSA, so the indexes below are fixed
  // whatever order the server answers in.
  ASSERT_EQ(scan->fingerprints.size(), 3u);
  EXPECT_TRUE(scan->fingerprints[0].starts_with("ECDSA SHA256:"));
  EXPECT_TRUE(scan->fingerprints[1].starts_with("ED25519 SHA256:"));
  EXPECT_TRUE(scan->fingerprints[2].starts_with("RSA SHA256:"));
  EXPECT_EQ(scan->fingerprints[1], "ED25519 " + keygen_fingerprint(sshd_->dir() / "host_ed25519.pub"));
  // Three newlines for three keys mean the last line is ended too, which trust() relies on when it
  // appends.
  int lines = 0;
  for (char c : scan->keys) lines += c == '\n';
  EXPECT_EQ(lines, 3);
  // OpenSSH files a host on a port other than 22 as "[host]:port", so the scanned lines can go
  // into known_hosts unchanged.
  EXPECT_TRUE(scan->keys.starts_with("[127.0.0.1]:" + std::to_string(sshd_->port()) + " "));
  EXPECT_EQ(scan->keys.find('#'), std::string::npos);
}

TEST_F(RemoteSshd, FindThenTrustThenKnown) {
  EXPECT_FALSE(is_host_known(ssh_, server()));
  EXPECT_EQ(children_, 0);  // no known_hosts: no tool runs

  // Each field differs from what a fresh lookup gives, which shows what hermes_find keeps (user
  // and key path) and what it resets (command to "hermes", folder to empty).
  RemoteHermes current = server();
  current.user = "admin";
  current.command = "/opt/hermes/bin/hermes";
  current.folder = "/srv/work";
  const std::string address = "127.0.0.1:" + std::to_string(sshd_->port());
  auto found = hermes_find(ssh_, "settings", address, current);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->remote.user, "admin");
  EXPECT_EQ(found->remote.command, "hermes");
  EXPECT_EQ(found->remote.folder, "");
  EXPECT_EQ(found->remote.key_path, current.key_path);
  EXPECT_FALSE(found->identity.trusted);
  EXPECT_EQ(found->identity.fingerprints.size(), 3u);

  // A user written in the address wins over the one in the current settings.
  auto with_user = hermes_find(ssh_, "settings", "root@" + address, current);
  ASSERT_TRUE(with_user.has_value());
  EXPECT_EQ(with_user->remote.user, "root");
  // With no user in either place the lookup still succeeds and leaves the user blank, although
  // validation for a launch would refuse it.
  current.user = "";
  auto blank_user = hermes_find(ssh_, "settings", address, current);
  ASSERT_TRUE(blank_user.has_value()) << blank_user.error();
  EXPECT_EQ(blank_user->remote.user, "");

  // Trusting comes after the lookups, because they have to see the host as unknown. The
  // fingerprints must be the same before and after; only `trusted` changes.
  trust(scan_host_key(ssh_, server())->keys);
  auto identity = hermes_identity(ssh_, "settings", server());
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(identity->trusted);
  EXPECT_EQ(identity->fingerprints, found->identity.fingerprints);
  const auto shaped = remote_identity_to_json(*identity);
  // begin() is the first member in the object's own order, so these two lines pin which member
  // leads the JSON.
  EXPECT_EQ(shaped.begin().key(), "trusted");
  EXPECT_EQ(remote_lookup_to_json(*found).begin().key(), "remote");

  RemoteHermes other_port = server();
  // Port 65535 wraps to 1, since 65535 + 1 would become 0 in 16 bits. The same address on another
  // port is another known_hosts entry and must not count as known.
  other_port.port = static_cast<std::uint16_t>(sshd_->port() == 65535 ? 1 : sshd_->port() + 1);
  EXPECT_FALSE(is_host_known(ssh_, other_port));
}

TEST_F(RemoteSshd, RefusalsStartNoTool) {
  // The first argument names the caller, and only "settings" is let through. The address and
  // target are valid here, so nothing else can cause the refusal.
  EXPECT_EQ(hermes_find(ssh_, "main", "127.0.0.1", server()).error(), "Only Settings can do this.");
  EXPECT_EQ(hermes_identity(ssh_, "overlay", server()).error(), "Only Settings can do this.");
  RemoteHermes zero = server();
  zero.port = 0;
  EXPECT_EQ(hermes_identity(ssh_, "settings", zero).error(), "The SSH port is usually 22.");
  // This text gets through the address parser, whose own message is shorter; the wording shows
  // that the target check refuses it.
  EXPECT_EQ(hermes_find(ssh_, "settings", "-oProxyCommand=x", server()).error(),
            "Enter the server's address, such as 203.0.113.10 or hermes.example.com.");
  EXPECT_EQ(children_, 0);
}

TEST_F(RemoteSshd, ClosedPortShowsNoIdentity) {
  RemoteHermes closed = server();
  // Only the port differs from the target that scans well above, so the message comes from the
  // missing answer.
  closed.port = test::Sshd::free_port();
  EXPECT_EQ(scan_host_key(ssh_, closed).error(), "The server did not show its identity. Check the address and port.");
}

// The "Hermes" on the server: the SDK agent, started by the remote command.
fs::path write_remote_hermes(const fs::path& folder) {
  const auto path = folder / "hermes";
  // Exit code 9 makes a launch without the `acp` argument fail instead of passing by chance.
  // `exec` replaces the shell, so node itself holds the standard input and output that ssh
  // carries.
  std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = acp ] || exit 9\nexec node '" << NIMBREL_ACP_PEER << "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_F(RemoteSshd, LaunchCarriesTheAgentOverSsh) {
  // ssh runs in batch mode with strict checking here, so an unknown host would end the connection
  // before the agent starts.
  trust(scan_host_key(ssh_, server())->keys);
  AppConfig config;
  config.hermes_remote = true;
  config.remote = server();
  // The path becomes the Hermes command, which may only hold letters, numbers and . _ - / ~, so
  // data_ has to keep to those characters.
  config.remote.command = write_remote_hermes(data_).string();
  config.remote.folder = "/tmp";
  auto launch = agent_launch_spec(AgentKind::hermes, config, ssh_.folders);
  ASSERT_TRUE(launch.has_value()) << launch.error();
  auto acp = spawn_acp_adapter(ssh_.start, launch->program, launch->args, launch->env, std::nullopt);
  ASSERT_TRUE(acp.has_value());
  auto init = acp_request(*acp, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}, 90s);
  ASSERT_TRUE(init.has_value()) << init.error().text;
  EXPECT_EQ((*init)["protocolVersion"], 1);
  // `cwd` is the folder on the server. The agent's reply repeats it in `_meta`, which proves that
  // the value crossed the connection.
  auto session = acp_request(*acp, "session/new", {{"cwd", *launch->remote_folder}, {"mcpServers", json::array()}}, 90s);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  EXPECT_EQ((*session)["_meta"]["cwd"], "/tmp");
  kill_agent_process(std::move(*acp));
}

TEST_F(RemoteSshd, FailuresAreWordedForTheUser) {
  // A key the server does not hold for this host: ssh refuses to go on.
  trust("[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + sshd_->other_public_key() + "\n");
  AppConfig config;
  config.hermes_remote = true;
  config.remote = server();
  config.remote.folder = "/tmp";
  auto launch = agent_launch_spec(AgentKind::hermes, config, ssh_.folders);
  ASSERT_TRUE(launch.has_value()) << launch.error();
  auto acp = spawn_acp_adapter(ssh_.start, launch->program, launch->args, launch->env, std::nullopt);
  ASSERT_TRUE(acp.has_value());
  // ssh gives up before an agent exists, so the parameters do not matter. The request fails with
  // ssh's own words in its text, and those are what classify_ssh_error sorts.
  auto init = acp_request(*acp, "initialize", json::object(), 90s);
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(classify_ssh_error(init.error().text),
            "The server's identity is not the one you confirmed. Check it again before going on.")
      << init.error().text;

  // The right host keys but a key the server does not accept.
  fs::remove(known_hosts());
  trust(scan_host_key(ssh_, server())->keys);
  RemoteHermes wrong_key = server();
  wrong_key.key_path = sshd_->other_key().string();
  auto args = ssh_base_args(wrong_key, ssh_.folders, false).value();
  args.push_back("true");
  auto out = run_ssh_tool(ssh_.start, ssh_.folders, "ssh", args, std::nullopt);
  // A value only means that ssh ran to its end; whether the sign-in worked is told by success().
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->success());
  EXPECT_EQ(classify_ssh_error(out->stderr_bytes),
            "The server refused the key. Add your public key to the server, and check the user name and key file.");

  // A host option smuggled in as the user or host never reaches ssh.
  RemoteHermes smuggled = server();
  // If ssh ever took this for an option it would run `touch`, and the file would give it away.
  smuggled.host = "-oProxyCommand=touch " + (data_ / "pwned").string();
  EXPECT_FALSE(validate_remote_target(smuggled, ssh_.folders).has_value());
  EXPECT_FALSE(fs::exists(data_ / "pwned"));
}

// Paths that mean something to ssh ("%" tokens, quotes, backslashes) reach it
// as they are: the data folder of the program's known_hosts (checked
// strictly, so a misread path would fail the sign-in) and the key file.
TEST_F(RemoteSshd, SpecialPathsReachSshAsTheyAre) {
  // "%d" is ssh's token for the home folder and "%%" would shrink to "%", so a path passed on
  // without escaping would name another file.
  const fs::path data = data_ / "data %d \"q\" b\\s %%";
  const fs::path home = data_ / "home";
  // A copy with other folders; the scan below still uses ssh_, as it needs only the server's keys.
  SshContext ssh = ssh_;
  ssh.folders = [data, home](KnownFolder f) -> std::optional<std::string> {
    if (f == KnownFolder::roaming_app_data) return data.string();
    if (f == KnownFolder::profile) return home.string();
    return std::nullopt;
  };
  const fs::path hosts = known_hosts_path(ssh.folders);
  fs::create_directories(hosts.parent_path());
  std::ofstream(hosts) << scan_host_key(ssh_, server())->keys;
  for (const fs::path& folder : std::vector<fs::path>{home / "%d", home / "q\"b\\s"}) {
    fs::create_directories(folder);
    fs::copy_file(sshd_->client_key(), folder / "client", fs::copy_options::overwrite_existing);
    // OpenSSH ignores a private key that other users can read, so the copy is limited to its
    // owner.
    fs::permissions(folder / "client", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The first three spell the same file: absolute, from "~", and relative to the home folder. The
  // fourth tests quotes and backslashes.
  const std::vector<std::string> keys = {(home / "%d" / "client").string(), "~/%d/client", "%d/client",
                                         (home / "q\"b\\s" / "client").string()};
  for (const std::string& key : keys) {
    RemoteHermes target = server();
    target.key_path = key;
    ASSERT_TRUE(validate_remote_target(target, ssh.folders).has_value()) << key;
    auto args = ssh_base_args(target, ssh.folders, false);
    ASSERT_TRUE(args.has_value()) << args.error();
    args->push_back("echo nimbrel-ok");
    auto out = run_ssh_tool(ssh.start, ssh.folders, "ssh", *args, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->success()) << key << ": " << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "nimbrel-ok\n") << key;
  }

  // Only the given key is offered: another one in a "%d" folder is refused.
  fs::copy_file(sshd_->other_key(), home / "%d" / "other");
  fs::permissions(home / "%d" / "other", fs::perms::owner_read | fs::perms::owner_write);
  RemoteHermes other = server();
  other.key_path = "~/%d/other";
  auto args = ssh_base_args(other, ssh.folders, false).value();
  args.push_back("true");
  auto refused = run_ssh_tool(ssh.start, ssh.folders, "ssh", args, std::nullopt);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(classify_ssh_error(refused->stderr_bytes),
            "The server refused the key. Add your public key to the server, and check the user name and key file.");
}

}  // namespace
}  // namespace nimbrel
