// The connection test and the remote workspace against a real OpenSSH server
// on 127.0.0.1 whose sessions get a test folder as their home folder (so the
// "server's" hermes and workspace live there), and what the server printed
// read through scripted ssh runs on the fake desktop.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/connection_test.h"
#include "agents/host_trust.h"
#include "base/process.h"
#include "platform/fake/fake_desktop.h"
#include "platform/linux/linux_desktop.h"
#include "sshd_fixture.h"
#include "required_tool.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// The fixture's server once more, on a port of its own, whose sessions have
// HOME = `home` and `home`/bin first on their PATH.
class HomeSshd {
 public:
  // Copies the base server's config, so its keys and sign-in rules hold here too, and changes just
  // the port, the pid file and the session environment. When sshd does not come up, the result is
  // null and `why_not` holds the reason.
  static std::unique_ptr<HomeSshd> start(const test::Sshd& base, const fs::path& home, std::string& why_not) {
    const std::uint16_t port = test::Sshd::free_port();
    std::ifstream in(base.dir() / "sshd_config");
    std::ostringstream config;
    for (std::string line; std::getline(in, line);) {
      // The old lines have to go: sshd listens on each Port line it finds, and for PidFile the
      // first value wins, so appended lines alone would not replace them.
      if (!line.starts_with("Port ") && !line.starts_with("PidFile ")) config << line << "\n";
    }
    // `home`/bin comes first so that a program a test puts there is found, and /usr/bin:/bin stays
    // so that the session still has its shell tools.
    config << "Port " << port << "\nPidFile " << (base.dir() / "home_sshd.pid").string() << "\nSetEnv HOME="
           << home.string() << " PATH=" << (home / "bin").string() << ":/usr/bin:/bin\n";
    const fs::path path = base.dir() / "home_sshd_config";
    // The unnamed stream closes at the end of this statement, so the config is fully on disk
    // before sshd reads it.
    std::ofstream(path) << config.str();
    auto process = test::start_sshd(path, port, "the second sshd did not start listening");
    if (!process) {
      why_not = process.error();
      return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<HomeSshd>(new HomeSshd(port, std::move(*process)));
  }
  ~HomeSshd() { process_.kill(); }
  std::uint16_t port() const { return port_; }

 private:
  HomeSshd(std::uint16_t port, Subprocess process) : port_(port), process_(std::move(process)) {}
  std::uint16_t port_ = 0;
  Subprocess process_;
};

void write_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

// The suite's sshd and, beside it, the home-folder server that the tests
// talk to; each test starts with that server's keys confirmed.
class ConnectionTest : public test::SshdTest {
 protected:
  ConnectionTest() : SshdTest("connection_test") {}

  // The base set-up runs first because the second server is built from `sshd_` and its folder. If
  // either server is missing, `server_` stays null and SetUp fails each test with the reason in
  // `why_`.
  static void SetUpTestSuite() {
    SshdTest::SetUpTestSuite();
    if (sshd_) {
      std::string why;
      home_ = sshd_->dir() / "home";
      fs::create_directories(home_);
      // The static raw pointer takes over ownership here, and TearDownTestSuite deletes it.
      server_ = HomeSshd::start(*sshd_, home_, why).release();
      if (!server_) why_ = why;
    }
  }
  static void TearDownTestSuite() {
    // Kills the second sshd before the base teardown, since its config, pid file and home lie in
    // the base server's folder.
    delete server_;
    server_ = nullptr;
    SshdTest::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "a real sshd is needed: " << why_;
    SshdTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    // Reads the keys the server shows and confirms exactly those. Without this step a connection
    // ends with the "not the one you confirmed" error that OtherFailuresEndTheTestAtOnce provokes.
    auto identity = read_host_identity(ssh_, server());
    ASSERT_TRUE(identity.has_value()) << identity.error();
    auto trusted = hermes_trust(ssh_, "settings", server(), *identity);
    ASSERT_TRUE(trusted.has_value()) << trusted.error();
    // Tests compare this count of ssh runs with exact numbers, so whatever the set-up ran must not
    // be in it.
    children_ = 0;
  }
  void TearDown() override {
    SshdTest::TearDown();
    // Without a server there is no home; never clean relative paths.
    if (home_.empty()) return;
    // The home folder is shared by the whole suite. A hermes left behind by one test would be
    // found by the next, and an old workspace would hide that a test had not made one.
    for (const char* made : {"bin", ".hermes", ".local", "nimbrel-workspace"}) fs::remove_all(home_ / made);
  }

  RemoteHermes server() const { return test::local_server(*sshd_, server_->port()); }

  static inline HomeSshd* server_ = nullptr;
  static inline fs::path home_;
};

// Looks for Hermes three times with the same input: in a fixed place under the home folder, then
// also on the PATH, then nowhere. Each round changes the files the previous one left, so their
// order matters.
TEST_F(ConnectionTest, FindsTheUserTheKeyHermesAndTheWorkspace) {
  RemoteHermes sent = server();
  sent.user = " Nobody-ZZ ";  // refused: the local account name is tried next
  // The blanks around the path must be gone from the answer, as the last round checks.
  sent.key_path = "  " + sshd_->client_key().string() + " ";
  // An outdated command and folder. A successful search replaces both, while a failed one replaces
  // the command and leaves the folder.
  sent.command = "/srv/old/hermes";
  sent.folder = "/srv/old";
  write_program(home_ / ".hermes" / "bin" / "hermes");

  auto found = hermes_connect(ssh_, "settings", sent, test::Sshd::user());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->state, HermesConnectionState::ready);
  RemoteHermes expected = server();
  expected.command = (home_ / ".hermes" / "bin" / "hermes").string();
  expected.folder = (home_ / "nimbrel-workspace").string();
  EXPECT_EQ(found->remote, expected);
  EXPECT_TRUE(fs::is_directory(home_ / "nimbrel-workspace"));
  // Compared as text rather than as JSON values, so the order of the keys counts as well.
  const auto shaped = hermes_connection_to_json(*found);
  EXPECT_EQ(shaped.dump(), nlohmann::ordered_json({{"state", "ready"}, {"remote", remote_hermes_to_json(expected)}})
                               .dump());

  // Hermes on the remote search path wins over the fixed places.
  write_program(home_ / "bin" / "hermes");
  auto on_path = hermes_connect(ssh_, "settings", sent, test::Sshd::user());
  ASSERT_TRUE(on_path.has_value()) << on_path.error();
  EXPECT_EQ(on_path->state, HermesConnectionState::ready);
  // A hit on the PATH is answered with the bare name, not with a full path as in the first round.
  EXPECT_EQ(on_path->remote.command, "hermes");

  // Hermes nowhere: the user and key that worked, "hermes", the caller's folder.
  fs::remove_all(home_ / "bin");
  fs::remove_all(home_ / ".hermes");
  auto missing = hermes_connect(ssh_, "settings", sent, test::Sshd::user());
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->state, HermesConnectionState::no_hermes);
  EXPECT_EQ(missing->remote.user, test::Sshd::user());
  EXPECT_EQ(missing->remote.key_path, sshd_->client_key().string());
  EXPECT_EQ(missing->remote.command, "hermes");
  EXPECT_EQ(missing->remote.folder, "/srv/old");
  EXPECT_EQ(hermes_connection_to_json(*missing)["state"], "no_hermes");
}

// A refused sign-in is an answer with state no_key, not an error, and it comes after each user
// name has been tried with each key choice.
TEST_F(ConnectionTest, EveryPairRefusedIsNoKey) {
  RemoteHermes sent = server();
  sent.user = "nobody-zz";
  sent.key_path = sshd_->other_key().string();  // a key the server does not hold
  sent.command = "/srv/old/hermes";
  sent.folder = "/srv/old";
  // Built with the same empty account name that hermes_connect gets below, so the expected counts
  // follow the list. Three names would mean six ssh runs with the key file and three without it.
  const auto users = candidate_ssh_users(sent.user, "");

  auto refused = hermes_connect(ssh_, "settings", sent, "");
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->state, HermesConnectionState::no_key);
  RemoteHermes expected = sent;
  expected.command = "hermes";
  EXPECT_EQ(refused->remote, expected);
  EXPECT_EQ(children_, static_cast<int>(2 * users.size()));  // the key, then ssh's own keys

  // A key file that is not there is not tried, and the answer keeps it.
  children_ = 0;
  sent.key_path = (data_ / "missing_key").string();
  auto without = hermes_connect(ssh_, "settings", sent, "");
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_EQ(without->state, HermesConnectionState::no_key);
  EXPECT_EQ(without->remote.key_path, sent.key_path);
  EXPECT_EQ(children_, static_cast<int>(users.size()));
}

// Failures other than a refused key must not lead to another user or key. Zero runs means the
// input was turned down before ssh started, and one means the first run settled it.
TEST_F(ConnectionTest, OtherFailuresEndTheTestAtOnce) {
  RemoteHermes folder_key = server();
  // A folder in place of the key is an error, unlike the missing file in EveryPairRefusedIsNoKey,
  // which is passed over.
  folder_key.key_path = data_.string();
  RemoteHermes closed = server();
  closed.port = test::Sshd::free_port();
  RemoteHermes smuggled = server();
  // ssh would read a host that begins with a dash as an option, and this one would run `touch`.
  // The check after the loop shows that no such file was made.
  smuggled.host = "-oProxyCommand=touch " + (data_ / "pwned").string();
  struct Case {
    const char* what;
    std::string window;
    RemoteHermes remote;
    bool forget_first;
    std::string error;
    int children;
  };
  // The case that forgets the host stays last, because nothing confirms the server again within
  // the loop.
  const std::vector<Case> cases = {
      {"not settings", "main", server(), false, "Only Settings can do this.", 0},
      {"key is a folder", "settings", folder_key, false, "The SSH key file does not exist: " + data_.string(), 0},
      {"unsafe host", "settings", smuggled, false,
       "Enter the server's address, such as 203.0.113.10 or hermes.example.com.", 0},
      {"closed port", "settings", closed, false, "The server could not be reached. Check the address and port.", 1},
      {"host not trusted", "settings", server(), true,
       "The server's identity is not the one you confirmed. Check it again before going on.", 1},
  };
  for (const auto& c : cases) {
    if (c.forget_first) {
      ASSERT_TRUE(hermes_forget(ssh_, "settings", server(), {}).has_value());
    }
    // Reset after the forgetting, so that the count covers hermes_connect alone.
    children_ = 0;
    auto answer = hermes_connect(ssh_, c.window, c.remote, test::Sshd::user());
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
    EXPECT_EQ(children_, c.children) << c.what;
  }
  EXPECT_FALSE(fs::exists(data_ / "pwned"));
}

TEST_F(ConnectionTest, WorkspaceIsMadeOnceAndKept) {
  const std::string expected = (home_ / "nimbrel-workspace").string();
  auto first = hermes_workspace(ssh_, "settings", server());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, expected);
  // A file put in between the two calls shows that the second one keeps the folder instead of
  // making it anew.
  std::ofstream(home_ / "nimbrel-workspace" / "notes.txt") << "kept";
  auto again = hermes_workspace(ssh_, "settings", server());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, expected);
  EXPECT_TRUE(fs::exists(home_ / "nimbrel-workspace" / "notes.txt"));

  // Neither a missing user name nor a window other than Settings may get as far as starting ssh.
  children_ = 0;
  RemoteHermes no_user = server();
  no_user.user = "";
  EXPECT_EQ(hermes_workspace(ssh_, "settings", no_user).error(), "Enter the user name you sign in to the server with.");
  EXPECT_EQ(hermes_workspace(ssh_, "overlay", server()).error(), "Only Settings can do this.");
  EXPECT_EQ(children_, 0);
}

// ---- what the server printed, through scripted ssh runs ------------------

class ServerOutput : public ::testing::Test {
 protected:
  // The path of the installed ssh is needed because scripts on the fake desktop are kept by
  // program path. The runs themselves go to the fake, so no server is contacted.
  void SetUp() override {
    auto found = find_ssh_exe("ssh", {});
    if (!found) NIMBREL_TOOL_MISSING("no OpenSSH client here");
    ssh_path_ = *found;
    ssh_.start = child_starter_from(desktop_);
    ssh_.folders = [](KnownFolder) -> std::optional<std::string> { return "/nonexistent-data"; };
    target_ = default_remote_hermes();
    target_.host = "h";
    target_.user = "u";
  }
  // Sets what ssh runs print and how they exit. A script serves more than one run, and a later
  // call puts a new one in its place.
  void server_prints(std::string out, std::string err = "", int code = 0) {
    desktop_.script_child(ssh_path_, {std::move(out), std::move(err), code, std::nullopt});
  }

  OpLog log_;
  FakeDesktop desktop_{log_};
  SshContext ssh_;
  std::string ssh_path_;
  RemoteHermes target_;
};

TEST_F(ServerOutput, WorkspacePathAfterAGreeting) {
  struct Case {
    std::string out, err;
    int code;
    // A Result, so that one comparison covers both the path and the error sentence.
    Result<std::string> answer;
  };
  // The first absolute path counts, without its blanks and carriage return: the greeting is passed
  // over and /second ignored. An exit code other than 0 outweighs a path that was printed, and 255
  // is the code ssh uses for its own failures.
  const std::vector<Case> cases = {
      {"Welcome to h!\n\n  /home/u/nimbrel-workspace \r\n/second\n", "", 0, "/home/u/nimbrel-workspace"},
      {"/home/u/nimbrel-workspace", "", 0, "/home/u/nimbrel-workspace"},
      {"Welcome to h!\nrelative/path\n", "", 0, fail("The server did not say where the workspace is.")},
      {"/home/u/nimbrel-workspace\n", "mkdir: cannot create directory: Read-only file system\n", 1,
       fail("mkdir: cannot create directory: Read-only file system")},
      {"", "ssh: connect to host h port 22: Connection refused\r\n", 255,
       fail("The server could not be reached. Check the address and port.")},
  };
  for (const auto& c : cases) {
    server_prints(c.out, c.err, c.code);
    EXPECT_EQ(ensure_workspace(ssh_, target_), c.answer) << c.out << c.err;
  }
  const auto starts = log_.entries("child.start");
  ASSERT_FALSE(starts.empty());
  const auto& args = starts.back()["args"];
  // `pwd` prints the absolute path that the remote shell made of `~`, and the `&&` keeps it silent
  // if the folder could not be made or entered.
  EXPECT_EQ(args[args.size() - 1], "mkdir -p ~/nimbrel-workspace && cd ~/nimbrel-workspace && pwd");
  EXPECT_EQ(args[args.size() - 2], "u@h");
  EXPECT_EQ(args[0], "-T");
}

TEST_F(ServerOutput, SearchResultsThatAreNotUsable) {
  // One script serves every ssh run: the marker lets the user in, and the
  // first filled line is what the search "found".
  server_prints("Last login: today\nPATH\nnimbrel-ok\n");
  auto greeted = hermes_connect(ssh_, "settings", target_, "");
  ASSERT_TRUE(greeted.has_value()) << greeted.error();
  EXPECT_EQ(greeted->state, HermesConnectionState::no_hermes);
  EXPECT_EQ(greeted->remote.user, "u");

  // This line is an absolute path, so it counts as a find, but its space makes it unusable as a
  // command. That gives an error, where the greeting above merely meant no Hermes.
  server_prints("/opt/her mes/bin/hermes\nnimbrel-ok\n");
  EXPECT_EQ(hermes_connect(ssh_, "settings", target_, "").error(),
            "The Hermes command may only hold letters, numbers, and . _ - / ~");

  const auto starts = log_.entries("child.start");
  ASSERT_EQ(starts.size(), 4u);  // sign-in test and search, twice
  EXPECT_EQ(starts[0]["args"].back(), "echo nimbrel-ok");
  EXPECT_EQ(starts[1]["args"].back(), std::string(kHermesSearchScript));
  // Pins the length of the script, so a change to it has to be repeated here.
  EXPECT_EQ(kHermesSearchScript.size(), 221u);

  // Now ssh itself cannot be started, and the sentence carries the system's own message.
  desktop_.failures().set("child.start", "Permission denied (os error 13)", 1);
  EXPECT_EQ(hermes_connect(ssh_, "settings", target_, "").error(),
            "`ssh` could not start: Permission denied (os error 13)");
}

}  // namespace
}  // namespace nimbrel
