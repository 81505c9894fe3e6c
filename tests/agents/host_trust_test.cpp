// Trusting and forgetting the remote Hermes host against a real OpenSSH
// server on 127.0.0.1, with the program's known_hosts in a test data folder.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "agents/host_trust.h"
#include "platform/linux/linux_desktop.h"
#include "sshd_fixture.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class HostTrust : public test::SshdTest {
 protected:
  HostTrust() : SshdTest("host_trust") {}

  std::string name() const { return "[127.0.0.1]:" + std::to_string(sshd_->port()); }
  void write_known_hosts(const std::string& text) {
    fs::create_directories(known_hosts().parent_path());
    std::ofstream(known_hosts(), std::ios::binary) << text;
  }
  // A valid key line of another server (ssh-keygen -R refuses a file it cannot parse).
  static std::string other_line() { return "other.example " + sshd_->other_public_key(); }
  std::vector<std::string> scanned() { return scan_host_key(ssh_, server()).value().fingerprints; }
  // The stop callback of hermes_forget, counting its calls.
  std::function<void()> stopper() {
    return [this] { ++stops_; };
  }
  // One ssh run of `true` with the program's known_hosts.
  Result<SshToolOutput> ssh_true() {
    auto args = ssh_base_args(server(), ssh_.folders, false).value();
    args.push_back("true");
    return run_ssh_tool(ssh_.start, ssh_.folders, "ssh", args, std::nullopt);
  }
  // An `ssh-keygen` first on PATH that runs `body` (a shell script) and
  // leaves everything else to the real one; every call is logged in `calls`.
  void stand_in_keygen(const std::string& body) {
    const fs::path bin = data_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ssh-keygen") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls().string() << "'\n"
                                      << body << "\nexec /usr/bin/ssh-keygen \"$@\"\n";
    fs::permissions(bin / "ssh-keygen", fs::perms::owner_all);
    path_.emplace("PATH", bin.string() + ":/usr/bin:/bin");
  }
  fs::path calls() const { return data_ / "keygen-calls"; }

  int stops_ = 0;
  std::optional<testing::EnvGuard> path_;
};

TEST_F(HostTrust, ConfirmedKeysAreStoredOnceBesideOtherServers) {
  write_known_hosts(other_line());  // last line without LF
  auto confirmed = scanned();
  std::reverse(confirmed.begin(), confirmed.end());  // the order of the list does not matter
  ASSERT_TRUE(hermes_trust(ssh_, "settings", server(), confirmed).has_value());

  const std::string once = read_file(known_hosts());
  EXPECT_TRUE(once.starts_with(other_line() + "\n" + name() + " ")) << once;
  EXPECT_TRUE(once.ends_with("\n"));
  const auto lines = sorted_lines(once);
  ASSERT_EQ(lines.size(), 4u) << once;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with(name() + " ")) << lines[i];
  EXPECT_EQ((fs::status(known_hosts()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // Strict host-key checking now lets ssh in, and the server counts as known.
  auto in = ssh_true();
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_TRUE(in->success()) << in->stderr_bytes;
  EXPECT_TRUE(is_host_known(ssh_, server()));

  // Trusting again replaces the server's lines instead of adding a copy.
  ASSERT_TRUE(hermes_trust(ssh_, "settings", server(), scanned()).has_value());
  EXPECT_EQ(sorted_lines(read_file(known_hosts())), lines);
}

TEST_F(HostTrust, AListThatIsNotTheScanSavesNothing) {
  const auto scan = scanned();
  ASSERT_EQ(scan.size(), 3u);
  auto lacking = scan;
  lacking.pop_back();
  auto extra = scan;
  extra.push_back(scan.front());
  auto other_case = scan;
  other_case[1].back() = other_case[1].back() == 'A' ? 'B' : 'A';
  auto lower = scan;
  std::transform(lower[0].begin(), lower[0].end(), lower[0].begin(), [](unsigned char c) { return std::tolower(c); });
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"one missing", lacking}, {"one more", extra}, {"one changed", other_case},
      {"case differs", lower},  {"empty", {}},
  };
  const std::string before = other_line() + "\n";
  for (const auto& [what, list] : cases) {
    write_known_hosts(before);
    EXPECT_EQ(hermes_trust(ssh_, "settings", server(), list).error(),
              "The server's identity changed while you were checking it. Nothing was saved.")
        << what;
    EXPECT_EQ(read_file(known_hosts()), before) << what;
  }
  fs::remove(known_hosts());
  EXPECT_FALSE(hermes_trust(ssh_, "settings", server(), lacking).has_value());
  EXPECT_FALSE(fs::exists(known_hosts()));
}

TEST_F(HostTrust, RefusalsBeforeAnyKeyIsWritten) {
  EXPECT_EQ(hermes_trust(ssh_, "main", server(), {}).error(), "Only Settings can do this.");
  EXPECT_EQ(hermes_forget(ssh_, "overlay", server(), stopper()).error(), "Only Settings can do this.");
  EXPECT_EQ(stops_, 0);
  RemoteHermes zero = server();
  zero.port = 0;
  EXPECT_EQ(hermes_trust(ssh_, "settings", zero, {}).error(), "The SSH port is usually 22.");
  EXPECT_EQ(children_, 0);

  RemoteHermes closed = server();
  closed.port = test::Sshd::free_port();
  EXPECT_EQ(hermes_trust(ssh_, "settings", closed, {}).error(),
            "The server did not show its identity. Check the address and port.");
  EXPECT_FALSE(fs::exists(known_hosts()));
}

TEST_F(HostTrust, OldKeysThatCannotBeRemovedKeepTheFileAsItWas) {
  // A stale key stored under the server's name, beside another server's.
  const std::string before = other_line() + "\n" + name() + " " + sshd_->other_public_key() + "\n";
  const auto confirmed = scanned();
  struct Case {
    const char* what;
    std::string keygen_body;  // runs before the real ssh-keygen
    bool unstartable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fails with a reason", "[ \"$1\" = -R ] && { echo 'cannot write known_hosts.tmp' >&2; exit 1; }", false,
       "The server could not be remembered: cannot write known_hosts.tmp"},
      {"fails silently", "[ \"$1\" = -R ] && exit 3", false,
       "The server could not be remembered: ssh-keygen ended with exit code 3."},
      {"cannot start", "", true,
       "The server could not be remembered: `ssh-keygen` could not start: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    write_known_hosts(before);
    stand_in_keygen(c.keygen_body);
    SshContext ssh = ssh_;
    if (c.unstartable) {
      ssh.start = [start = ssh_.start](const ChildSpec& spec) -> Result<std::unique_ptr<ChildProcess>> {
        if (!spec.args.empty() && spec.args[0] == "-R") return fail("Permission denied (os error 13)");
        return start(spec);
      };
    }
    EXPECT_EQ(hermes_trust(ssh, "settings", server(), confirmed).error(), c.expected) << c.what;
    EXPECT_EQ(read_file(known_hosts()), before) << c.what;
    EXPECT_FALSE(fs::exists(data_ / "nimbrel" / "known_hosts.old")) << c.what;
  }
  // The same stand-in that lets -R through: the stale key goes, the scanned ones come.
  stand_in_keygen("");
  ASSERT_TRUE(hermes_trust(ssh_, "settings", server(), confirmed).has_value());
  const std::string after = read_file(known_hosts());
  EXPECT_EQ(after.find(sshd_->other_public_key(), other_line().size()), std::string::npos) << after;
  EXPECT_TRUE(is_host_known(ssh_, server()));
}

TEST_F(HostTrust, AKnownHostsThatCannotBeReadIsNotReplaced) {
  // There, but nothing that reads as a file (as root, modes would not stop
  // a read): the link must survive instead of being replaced.
  fs::create_directories(data_ / "elsewhere");
  fs::create_directories(known_hosts().parent_path());
  fs::create_directory_symlink(data_ / "elsewhere", known_hosts());
  auto trusted = hermes_trust(ssh_, "settings", server(), scanned());
  ASSERT_FALSE(trusted.has_value());
  EXPECT_TRUE(trusted.error().starts_with("The server could not be remembered: ")) << trusted.error();
  EXPECT_TRUE(fs::is_symlink(known_hosts()));
}

TEST_F(HostTrust, ForgetStopsTheAgentAndDropsOnlyThatServer) {
  write_known_hosts(other_line() + "\n");
  ASSERT_TRUE(hermes_trust(ssh_, "settings", server(), scanned()).has_value());

  ASSERT_TRUE(hermes_forget(ssh_, "settings", server(), stopper()).has_value());
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(read_file(known_hosts()), other_line() + "\n");
  EXPECT_FALSE(fs::exists(data_ / "nimbrel" / "known_hosts.old"));
  EXPECT_FALSE(is_host_known(ssh_, server()));
  auto refused = ssh_true();
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(classify_ssh_error(refused->stderr_bytes),
            "The server's identity is not the one you confirmed. Check it again before going on.");

  // A blank host, or no known_hosts at all: the agent still stops, no tool runs.
  const int children = children_;
  RemoteHermes blank = server();
  blank.host = "  ";
  EXPECT_TRUE(hermes_forget(ssh_, "settings", blank, stopper()).has_value());
  fs::remove(known_hosts());
  EXPECT_TRUE(hermes_forget(ssh_, "settings", server(), stopper()).has_value());
  EXPECT_EQ(stops_, 3);
  EXPECT_EQ(children_, children);
}

TEST_F(HostTrust, ForgetRunsNoToolForAHostNoRemoteCommandTakes) {
  write_known_hosts(other_line() + "\n");
  ASSERT_TRUE(hermes_trust(ssh_, "settings", server(), scanned()).has_value());
  const std::string stored = read_file(known_hosts());
  stand_in_keygen("");
  const std::vector<std::string> hosts = {"-x", "*", "a b", "127.0.0.1\n-f", "", "  ", std::string(254, 'a')};
  for (const std::string& host : hosts) {
    RemoteHermes bad = server();
    bad.host = host;
    EXPECT_EQ(hermes_forget(ssh_, "settings", bad, stopper()), Result<void>()) << host;
  }
  EXPECT_EQ(stops_, 7);
  EXPECT_FALSE(fs::exists(calls())) << read_file(calls());
  EXPECT_EQ(read_file(known_hosts()), stored);

  // The logging stand-in does see the call for the real server.
  ASSERT_TRUE(hermes_forget(ssh_, "settings", server(), stopper()).has_value());
  EXPECT_EQ(read_file(calls()), "-R " + name() + " -f " + known_hosts().string() + "\n");
  EXPECT_EQ(read_file(known_hosts()), other_line() + "\n");
}

TEST_F(HostTrust, ForgetReportsAToolThatCannotRun) {
  write_known_hosts(other_line() + "\n");
  ssh_.start = [](const ChildSpec&) -> Result<std::unique_ptr<ChildProcess>> {
    return fail("Permission denied (os error 13)");
  };
  EXPECT_EQ(hermes_forget(ssh_, "settings", server(), stopper()).error(),
            "`ssh-keygen` could not start: Permission denied (os error 13)");
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(read_file(known_hosts()), other_line() + "\n");
}

}  // namespace
}  // namespace nimbrel
