// Agent sign-in against stand-in login programs on a PATH of the test's own:
// hidden sign-ins run them as real children; console and remote sign-ins
// open their windows on the fake desktop, read from its operation log.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_bench.h"
#include "agent_peer.h"
#include "agents/agent_install.h"
#include "agents/agent_sign_in.h"
#include "base/process.h"
#include "platform/fake/fake_desktop.h"
#include "platform/linux/linux_desktop.h"
#include "process_group.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentBench;
using testing::kStayOpen;
using testing::read_file;
using testing::wait_for_file;

// Never run by these tests: the login programs only record it when it arrives as BROWSER.
const std::string kSelf = "/opt/nimbrel/bin/nimbrel";

// The bench with no browser settings: hidden children are real; windows open
// on the fake desktop.
class SignInBench : public AgentBench {
 public:
  explicit SignInBench(const std::string& bin_name = "bin") : AgentBench(bin_name) {
    // Hidden logins are real children and would inherit these from whoever runs the tests; the
    // expected "unset" fields depend on their absence.
    for (const char* name : {"BROWSER", "NIMBREL_OPENS_PAGES"}) ::unsetenv(name);
    desktop_.script_child("/bin/sh", {});
  }

  OpLog& log() { return log_; }
  FakeDesktop& desktop() { return desktop_; }

  // A login program that records what it was given in `name`.seen, then
  // runs `rest`.
  fs::path login(const std::string& name, const std::string& rest) const {
    // The record is written under a temporary name and then renamed, so a reader finds either no
    // file or a complete one. The fields are arguments, folder, BROWSER, NIMBREL_OPENS_PAGES and
    // NoDefaultCurrentDirectoryInExePath, for example "login|<home>|unset|unset|1". "unset" marks
    // a variable that does not exist, as opposed to an empty one; the last field is simply empty
    // in both cases.
    const fs::path seen = root() / (name + ".seen");
    return program(name, "printf '%s|%s|%s|%s|%s\\n' \"$*\" \"$(pwd)\" \"${BROWSER-unset}\" "
                         "\"${NIMBREL_OPENS_PAGES-unset}\" \"$NoDefaultCurrentDirectoryInExePath\" > '" +
                             seen.string() + ".tmp'; mv '" + seen.string() + ".tmp' '" + seen.string() + "'\n" +
                             rest);
  }
  std::string seen(const std::string& name) const { return read_file(root() / (name + ".seen")); }
  // Throws when the file is missing or empty, so call it only after wait_for_file has seen the pid
  // file.
  std::uint32_t pid_of(const std::string& name) const {
    return static_cast<std::uint32_t>(std::stoul(read_file(root() / (name + ".pid"))));
  }
  // Records its pid, then waits to be killed.
  fs::path lingering_login(const std::string& name) const {
    // exec lets sleep take over the shell's pid, so the recorded pid is the very process that has
    // to be killed. The .seen file is written first, so once the pid file exists both are there.
    const fs::path pid = root() / (name + ".pid");
    return login(name, "echo $$ > '" + pid.string() + ".tmp'; mv '" + pid.string() + ".tmp' '" + pid.string() +
                           "'; exec sleep 1000");
  }

  AgentSystem system(Clock* clock = &real_clock()) {
    AgentSystem system = AgentBench::system(clock);
    // Splits the children by kind: a visible console goes to the fake desktop and its log,
    // anything else is really started. The function holds `this`, so the system must not outlive
    // its bench.
    system.start = [this](const ChildSpec& spec) -> Result<std::unique_ptr<ChildProcess>> {
      if (spec.visible_console) return desktop_.start_child(spec);
      return start_linux_child(spec);
    };
    return system;
  }
  // Every env of one bench points to the same slot, which is what connects a later sign-in with a
  // hidden one still running. Separate slots would leave the two unaware of each other.
  SignInEnv env() { return SignInEnv{&slot_, [] { return Result<std::string>(kSelf); }}; }

 private:
  // Must stay declared before desktop_, which is constructed with a reference to it.
  OpLog log_;
  FakeDesktop desktop_{log_};
  SignInSlot slot_;
};

TEST(AgentSignIn, HiddenLoginRunsWithoutAWindowAndIsAwaited) {
  struct Case {
    const char* agent;
    std::string program;
    std::optional<bool> terminal;
    int exit_code;
    std::string seen_tail;  // BROWSER | NIMBREL_OPENS_PAGES
    std::optional<std::string> error;
  };
  // Without a terminal choice both agents sign in hidden, just as with an explicit false. Only
  // Claude is given the app as its browser; Codex gets neither variable. Exit codes 1 and 3 lead
  // to the same kind of sentence, so the code itself is not reported.
  const std::vector<Case> cases = {
      {"claude", "claude", std::nullopt, 0, kSelf + "|1", std::nullopt},
      {"codex", "codex", false, 0, "unset|unset", std::nullopt},
      {"claude", "claude", false, 1, kSelf + "|1",
       "Claude Code did not finish signing in. Try again, or use a terminal."},
      {"codex", "codex", std::nullopt, 3, "unset|unset",
       "Codex did not finish signing in. Try again, or use a terminal."},
  };
  for (const auto& c : cases) {
    SignInBench bench;
    bench.login(c.program, "exit " + std::to_string(c.exit_code));
    auto done = agent_sign_in(bench.system(), "settings", c.agent, AppConfig{}, c.terminal, bench.env());
    if (c.error) {
      EXPECT_EQ(done.error(), *c.error) << c.agent;
    } else {
      EXPECT_TRUE(done.has_value()) << c.agent << ": " << done.error();
    }
    const std::string args = c.program == "claude" ? "auth login" : "login";
    // Read without waiting, because the call returns only after the login program has ended.
    EXPECT_EQ(bench.seen(c.program), args + "|" + bench.home().string() + "|" + c.seen_tail + "|1\n") << c.agent;
    EXPECT_TRUE(bench.log().entries("child.start").empty()) << c.agent;
  }
}

TEST(AgentSignIn, HiddenLoginThatCannotStart) {
  SignInBench bench;
  const fs::path claude = bench.login("claude", "exit 0");
  SignInEnv env = bench.env();
  // The browser setup comes before the start, so when the app cannot find its own path the login
  // program must not run at all, which the missing .seen file shows.
  env.own_executable = [] { return Result<std::string>(fail("No such file or directory (os error 2)")); };
  EXPECT_EQ(agent_sign_in(bench.system(), "settings", "claude", AppConfig{}, false, env).error(),
            "The browser could not be set up: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(bench.root() / "claude.seen"));

  // Overwriting keeps the file's execute permission, so the program is still found but the system
  // cannot run it for want of its interpreter. The stream is a temporary and closes at the end of
  // this statement, before the start is tried.
  std::ofstream(claude) << "#!/nonexistent/interpreter\n";
  auto done = agent_sign_in(bench.system(), "settings", "claude", AppConfig{}, false, bench.env());
  EXPECT_TRUE(done.error().starts_with("Claude Code could not be started: ")) << done.error();
}

// The replaced sign-in comes back as a success without an error, so that giving way to a newer one
// is not shown to the user as a failure.
TEST(AgentSignIn, ALaterSignInEndsTheHiddenOneWhichAnswersNull) {
  struct Case {
    const char* name;
    const char* agent;
    std::optional<bool> terminal;
  };
  // The later sign-in may be hidden or in a window, and for the same agent or another: each of
  // them ends the hidden one.
  const std::vector<Case> cases = {
      {"second hidden click", "codex", false},
      {"sign-in in a terminal", "claude", true},
      {"console agent", "antigravity", std::nullopt},
  };
  for (const auto& c : cases) {
    SignInBench bench;
    bench.lingering_login("claude");
    bench.login("codex", "exit 0");
    bench.login("agy", "exit 0");
    // A hidden sign-in blocks until its program ends, so it needs a thread of its own.
    auto first = std::async(std::launch::async, [&] {
      return agent_sign_in(bench.system(), "settings", "claude", AppConfig{}, false, bench.env());
    });
    // Without this wait the second sign-in could come first and find nothing to end.
    wait_for_file(bench.root() / "claude.pid");
    auto second = agent_sign_in(bench.system(), "settings", c.agent, AppConfig{}, c.terminal, bench.env());
    EXPECT_TRUE(second.has_value()) << c.name << ": " << second.error();
    auto answered = first.get();
    EXPECT_TRUE(answered.has_value()) << c.name << ": " << answered.error();
    EXPECT_TRUE(testing::process_gone(bench.pid_of("claude"))) << c.name;
  }
}

// The helper runs under setsid and so leaves the login program's process group; a kill aimed at
// that group alone would miss it.
TEST(AgentSignIn, ALaterSignInEndsWhatTheHiddenOneStartedInASessionOfItsOwn) {
  SignInBench bench;
  const fs::path helper = bench.root() / "helper.pid";
  const fs::path pid = bench.root() / "claude.pid";
  bench.login("claude", "setsid sh -c 'echo $$ > \"" + helper.string() + ".tmp\"; mv \"" + helper.string() +
                            ".tmp\" \"" + helper.string() + "\"; exec sleep 1000' &\n" + "echo $$ > '" +
                            pid.string() + ".tmp'; mv '" + pid.string() + ".tmp' '" + pid.string() +
                            "'; exec sleep 1000");
  bench.login("codex", "exit 0");
  auto first = std::async(std::launch::async, [&] {
    return agent_sign_in(bench.system(), "settings", "claude", AppConfig{}, false, bench.env());
  });
  // The helper runs in the background, so the two pid files can appear in either order and both
  // have to be awaited.
  wait_for_file(pid);
  wait_for_file(helper);
  const auto helper_pid = static_cast<int>(std::stoul(read_file(helper)));
  // A session leader's session id equals its own pid. Were the helper still in the login's
  // session, the test could pass without proving anything about sessions.
  ASSERT_EQ(::getsid(helper_pid), helper_pid) << "not in a session of its own";
  auto second = agent_sign_in(bench.system(), "settings", "codex", AppConfig{}, false, bench.env());
  EXPECT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(testing::process_gone(bench.pid_of("claude")));
  const bool left = testing::runs_after_kill(helper_pid);
  EXPECT_FALSE(left) << "the helper is left";
  // Keeps a failed run from leaving a process that sleeps for 1000 seconds.
  if (left) ::kill(helper_pid, SIGKILL);
}

TEST(AgentSignIn, HiddenLoginIsKilledAfterItsTimeLimit) {
  SignInBench bench;
  bench.lingering_login("claude");
  ManualClock clock;
  auto done = std::async(std::launch::async, [&] {
    return agent_sign_in(bench.system(&clock), "settings", "claude", AppConfig{}, std::nullopt, bench.env());
  });
  // The manual clock moves only when told to. Advancing before the sign-in sleeps on it would let
  // that time pass before the limit is being counted.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  wait_for_file(bench.root() / "claude.pid");
  // One second short of the limit the sign-in is still pending; the second advance brings the
  // total to exactly kSignInLimit, which is enough to end it.
  clock.advance(kSignInLimit - 1s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(done.get().error(), "The sign-in was not finished in time. Try again.");
  EXPECT_TRUE(testing::process_gone(bench.pid_of("claude")));
}

TEST(AgentSignIn, ConsoleLoginRunsTheQuotedProgramInAWindow) {
  struct Case {
    const char* agent;
    const char* program;
    std::optional<bool> terminal;
    const char* args;
  };
  // Claude and Codex use a window only when a terminal is asked for. Antigravity and Hermes open
  // one whatever the choice, as the Hermes case with false shows.
  const std::vector<Case> cases = {
      {"claude", "claude", true, "auth login"},
      {"codex", "codex", true, "login"},
      {"antigravity", "agy", std::nullopt, "acp --login"},
      {"antigravity", "agy", true, "acp --login"},
      {"hermes", "hermes", false, "acp --setup"},
  };
  for (const auto& c : cases) {
    SignInBench bench;
    const fs::path program = bench.login(c.program, "exit 0");
    EXPECT_TRUE(agent_sign_in(bench.system(), "settings", c.agent, AppConfig{}, c.terminal, bench.env()).has_value());
    const auto starts = bench.log().entries("child.start");
    ASSERT_EQ(starts.size(), 1u) << c.agent;
    // The path is quoted and the arguments are not, as in 'bin/claude' auth login, followed by the
    // text that keeps the window open. The environment is compared whole, so a console login is
    // given no BROWSER, not even for Claude.
    EXPECT_EQ(starts[0], json({{"op", "child.start"},
                               {"program", "/bin/sh"},
                               {"args", {"-c", "'" + program.string() + "' " + c.args + kStayOpen}},
                               {"cwd", bench.home().string()},
                               {"env", {{"NoDefaultCurrentDirectoryInExePath", "1"}}},
                               {"visible_console", true}}))
        << c.agent;
  }

  SignInBench bench;
  bench.desktop().failures().set("child.start", "no terminal emulator was found");
  bench.login("agy", "exit 0");
  EXPECT_EQ(agent_sign_in(bench.system(), "settings", "antigravity", AppConfig{}, std::nullopt, bench.env()).error(),
            "The window could not open: no terminal emulator was found");
}

// A program folder whose name is shell syntax stays a name: the window's
// shell runs the login program and nothing else.
TEST(AgentSignIn, ProgramPathNeverBecomesShellSyntax) {
  // The apostrophe would end a simply quoted path early, and both substitutions would then create
  // a file named pwned.
  SignInBench bench("it's $(touch pwned) `touch pwned`");
  bench.login("agy", "exit 0");
  ASSERT_TRUE(agent_sign_in(bench.system(), "settings", "antigravity", AppConfig{}, std::nullopt, bench.env()));
  const auto start = bench.log().entries("child.start").at(0);
  ProcessOptions o;
  o.argv = {start["program"].get<std::string>()};
  for (const auto& arg : start["args"]) o.argv.push_back(arg.get<std::string>());
  // The line ends by starting the user's shell to keep the window open; /bin/true returns at once,
  // so the wait below can finish.
  o.set_env = {{"SHELL", "/bin/true"}};
  // A stray touch would leave its file in this folder, which is where the last check looks.
  o.working_dir = bench.root();
  auto ran = Subprocess::start(o);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(ran->wait().has_value());
  // The folder is root() and the last field is empty because this test runs the line itself and
  // passes on neither the folder nor the environment of the recorded start.
  EXPECT_EQ(bench.seen("agy"), "acp --login|" + bench.root().string() + "|unset|unset|\n");
  EXPECT_FALSE(fs::exists(bench.root() / "pwned"));
}

TEST(AgentSignIn, RefusalsBeforeAnythingStarts) {
  SignInBench bench;
  bench.program("codex-acp", "exit 0");  // the connector alone: no Codex program
  const auto system = bench.system();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"overlay|claude", "Only Settings can do this."},
      {"settings|Claude", "That is not an agent."},
      {"settings|codex", "Codex is not installed yet."},
      {"settings|claude", "Claude Code is not installed yet."},
      {"settings|hermes", "Hermes is not installed yet."},
  };
  // Each key is split at its bar into the calling window and the agent. The terminal choice is
  // true, so a start that slipped through would reach the fake desktop and its log.
  for (const auto& [call, error] : cases) {
    const auto bar = call.find('|');
    EXPECT_EQ(agent_sign_in(system, call.substr(0, bar), call.substr(bar + 1), AppConfig{}, true, bench.env()).error(),
              error)
        << call;
  }
  EXPECT_TRUE(bench.log().entries("child.start").empty());
}

TEST(AgentSignIn, RemoteHermesSetupRunsSshInAWindow) {
  SignInBench bench;
  AppConfig config;
  config.hermes_remote = true;
  config.remote = default_remote_hermes();
  config.remote.host = "hermes.example.test";
  config.remote.port = 2222;
  config.remote.user = "me";
  const auto system = bench.system();
  const fs::path known_hosts = bench.known_hosts();

  // The server is not confirmed yet either, so this answer shows that the command is checked
  // before the server's identity.
  AppConfig unsafe = config;
  unsafe.remote.command = "hermes; rm -rf ~";
  EXPECT_EQ(agent_sign_in(system, "settings", "hermes", unsafe, std::nullopt, bench.env()).error(),
            "The Hermes command may only hold letters, numbers, and . _ - / ~");
  EXPECT_EQ(agent_sign_in(system, "settings", "hermes", config, std::nullopt, bench.env()).error(),
            "Confirm the server's identity first.");
  EXPECT_TRUE(bench.log().entries("child.start").empty());

  // The key tool finds the server in known_hosts (through the fake desktop).
  bench.write_known_hosts("[hermes.example.test]:2222 ssh-ed25519 AAAA\n");
  auto keygen = find_ssh_exe("ssh-keygen", system.folders);
  auto ssh = find_ssh_exe("ssh", system.folders);
  ASSERT_TRUE(keygen.has_value() && ssh.has_value());
  // Both real paths are scripted on the fake desktop, so no key is looked up and no connection is
  // made; the shortened key in known_hosts is never read by a real tool.
  bench.desktop().script_child(*keygen, {});
  bench.desktop().script_child(*ssh, {});
  // ssh-keygen is started without a window, so the bench's own starter would run it for real.
  // Sending both kinds of child to the desktop puts the two starts into one log, in order.
  AgentSystem through_desktop = system;
  through_desktop.start = child_starter_from(bench.desktop());
  ASSERT_TRUE(agent_sign_in(through_desktop, "settings", "hermes", config, std::nullopt, bench.env()).has_value());

  const auto starts = bench.log().entries("child.start");
  ASSERT_EQ(starts.size(), 2u);
  // A port other than 22 makes the known_hosts name "[host]:port", so the lookup has to use the
  // bracketed form.
  EXPECT_EQ(starts[0]["args"], json({"-F", "[hermes.example.test]:2222", "-f", known_hosts.string()}));
  auto args = ssh_base_args(config.remote, system.folders, true).value();
  // The remote command is one single argument, because the shell on the server has to parse it.
  // The semicolons let the closing prompt appear even when the setup fails, so its messages can
  // still be read.
  args.push_back("bash -lc 'hermes acp --setup; echo; read -r -p \"Press Enter to close\"'");
  EXPECT_EQ(starts[1], json({{"op", "child.start"},
                             {"program", *ssh},
                             {"args", args},
                             {"cwd", bench.home().string()},
                             {"env", {{"NoDefaultCurrentDirectoryInExePath", "1"}}},
                             {"visible_console", true}}));
  // BatchMode=yes would stop ssh from asking for a password or passphrase, and in this window
  // there is a person to answer.
  EXPECT_EQ(std::find(args.begin(), args.end(), "BatchMode=yes"), args.end());
}

}  // namespace
}  // namespace nimbrel
