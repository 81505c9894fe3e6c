// The agent status check against stand-in programs on a PATH of the test's
// own (small shell scripts for the status commands and shell agents for the
// exact protocol answers), a real ssh-keygen for the remote host checks and
// a real OpenSSH server on 127.0.0.1 for the remote Hermes probe.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_bench.h"
#include "agent_peer.h"
#include "agents/agent_status.h"
#include "base/process.h"
#include "platform/fake/fake_desktop.h"
#include "platform/linux/linux_desktop.h"
#include "sshd_fixture.h"

namespace nimbrel {

// Each case gives check_agent an AgentBench holding small shell scripts in place of the agents'
// programs and compares the whole AgentStatus, install steps included. The scripts leave traces
// under the bench's root, such as their arguments, the lines they received or one line per start,
// and the tests read these once the check has returned. Where time matters, the check runs on a
// second thread with a ManualClock: the test waits until the check sleeps and only then moves the
// clock. The remote tests work on config.remote and a known_hosts file, which has to be written
// before the check. This printer makes a failed comparison show both statuses as JSON.
inline void PrintTo(const AgentStatus& s, std::ostream* os) { *os << agent_status_to_json(s).dump(); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentBench;
using testing::install_of;
using testing::read_file;

AgentStatus status(AgentState state, std::string detail, std::vector<InstallStep> install = {}) {
  return AgentStatus{state, std::move(detail), std::move(install)};
}

// A shell agent answering `initialize` with `reply` (a JSON-RPC member such
// as "result":{...}) and `session/new` with `session_reply`; it writes every
// line it receives to `lines` and then keeps reading.
std::string shell_agent(const fs::path& lines, const std::string& reply, const std::string& session_reply) {
  return "IFS= read -r l; printf '%s\\n' \"$l\" >> '" + lines.string() + "'; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1," +
         reply + "}'; IFS= read -r l && printf '%s\\n' \"$l\" >> '" + lines.string() +
         "' && printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2," + session_reply + "}'; cat >/dev/null";
}

// Gets a case past `initialize`, so that its outcome rests on the `session/new` answer alone.
const std::string kInitOk = R"("result":{"protocolVersion":1,"authMethods":[]})";

TEST(AgentStatus, MissingProgramsGiveTheirInstallSteps) {
  struct Case {
    const char* name;
    AgentKind kind;
    std::vector<std::string> present;
    bool npm;
    AgentStatus expected;
  };
  // Replaces the usual "not installed" text when an npm install step is needed but npm itself is
  // absent.
  const std::string node_first = "Install Node.js from https://nodejs.org first, then come back here.";
  // The expected steps cover just the programs that are absent: with `claude` present, only entry
  // 1, the adapter, is listed. The flag in each step says whether it can be run from here, which
  // takes both an npm command and npm on the PATH. So codex with npm gives true, claude without
  // npm gives false twice, and antigravity gives false even though npm is there.
  const std::vector<Case> cases = {
      {"claude without its adapter", AgentKind::claude, {"claude"}, true,
       status(AgentState::not_installed, "Claude Code is not installed on this computer.",
              {{install_of(AgentKind::claude, 1), true}})},
      {"claude without npm", AgentKind::claude, {}, false,
       status(AgentState::not_installed, node_first,
              {{install_of(AgentKind::claude, 0), false}, {install_of(AgentKind::claude, 1), false}})},
      {"codex", AgentKind::codex, {}, true,
       status(AgentState::not_installed, "Codex is not installed on this computer.",
              {{install_of(AgentKind::codex, 0), true}})},
      {"antigravity installs otherwise", AgentKind::antigravity, {}, true,
       status(AgentState::not_installed, "Antigravity is not installed on this computer.",
              {{install_of(AgentKind::antigravity, 0), false}})},
      {"hermes without npm needs no Node.js", AgentKind::hermes, {}, false,
       status(AgentState::not_installed, "Hermes is not installed on this computer.",
              {{install_of(AgentKind::hermes, 0), false}})},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    for (const auto& name : c.present) bench.program(name, "exit 0");
    if (c.npm) bench.program("npm", "exit 0");
    auto checked = check_agent(bench.system(), "settings", agent_id(c.kind), AppConfig{});
    // Reading the value of a failed result is undefined, so the test has to stop here instead of
    // going on to the comparison.
    ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
    EXPECT_EQ(*checked, c.expected) << c.name;
  }

  AgentBench bench;
  bench.program("claude", "exit 0");
  bench.program("npm", "exit 0");
  // Comparing the dumped text pins the member names and their order as well as the values.
  EXPECT_EQ(agent_status_to_json(*check_agent(bench.system(), "settings", "claude", AppConfig{})).dump(),
            R"({"state":"not_installed","detail":"Claude Code is not installed on this computer.","install":[{"command":")" +
                install_of(AgentKind::claude, 1) + R"(","runnable":true}]})");
}

TEST(AgentStatus, OnlySettingsAndKnownAgents) {
  AgentBench bench;
  EXPECT_EQ(check_agent(bench.system(), "overlay", "claude", AppConfig{}).error(), "Only Settings can do this.");
  // The caller is judged before the agent id: "overlay" with an unknown agent still gets the
  // Settings message.
  EXPECT_EQ(check_agent(bench.system(), "overlay", "nobody", AppConfig{}).error(), "Only Settings can do this.");
  EXPECT_EQ(check_agent(bench.system(), "settings", "builtin", AppConfig{}).error(), "That is not an agent.");
  // Ids are matched with their case, so "Claude" is as unknown as "builtin".
  EXPECT_EQ(check_agent(bench.system(), "settings", "Claude", AppConfig{}).error(), "That is not an agent.");
}

TEST(AgentStatus, ClaudeCodeIsJudgedByTheLoggedInMemberAlone) {
  struct Case {
    const char* output;
    int exit_code;
    AgentStatus expected;
  };
  const AgentStatus unreadable =
      status(AgentState::problem, "Claude Code's sign-in state could not be read. Update Claude Code.");
  // Only a single JSON object with a boolean loggedIn counts. The first case exits with 1 and is
  // still ready, so the exit code has no say; blank space around the object is accepted. The
  // string "true", plain text, two objects in a row and an array all end as unreadable, which is a
  // problem and not a request to sign in.
  const std::vector<Case> cases = {
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", 1, status(AgentState::ready, "Signed in through Claude Code.")},
      {"  \n{\"loggedIn\":false}\n\n", 0, status(AgentState::needs_setup, "Sign in with your Claude account.")},
      {R"({"loggedIn":"true"})", 0, unreadable},
      {"Logged in as someone", 0, unreadable},
      {R"({"loggedIn":true} {"loggedIn":true})", 0, unreadable},
      {"[true]", 0, unreadable},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    const fs::path seen = bench.root() / "seen";
    bench.program("claude-agent-acp", "exit 0");
    // The script records its arguments, its working folder and one environment variable, then
    // writes noise to error output, which must not spoil the JSON read from standard output. The
    // output is placed between single quotes, so a case must not contain one.
    bench.program("claude", "printf '%s|%s|%s\\n' \"$*\" \"$(pwd)\" \"$NoDefaultCurrentDirectoryInExePath\" > '" +
                                seen.string() + "'\necho 'noise on error output' >&2\nprintf '%s' '" + c.output +
                                "'\nexit " + std::to_string(c.exit_code));
    auto checked = check_agent(bench.system(), "settings", "claude", AppConfig{});
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(*checked, c.expected) << c.output;
    // The check runs the program in the home folder with the variable set to 1; the bars keep the
    // three recorded values apart.
    EXPECT_EQ(read_file(seen), "auth status --json|" + bench.home().string() + "|1\n");
  }
}

TEST(AgentStatus, CodexIsJudgedByItsExitCode) {
  // Both scripts print loggedIn true, yet exit code 1 gives needs_setup: what codex prints is not
  // consulted, unlike with Claude Code.
  for (const auto& [code, expected] :
       std::vector<std::pair<int, AgentStatus>>{{0, status(AgentState::ready, "Signed in through Codex.")},
                                                {1, status(AgentState::needs_setup, "Sign in with your ChatGPT account.")}}) {
    AgentBench bench;
    const fs::path seen = bench.root() / "seen";
    // The connector has to exist as well, or the check would end at not_installed before asking
    // for the login status.
    bench.program("codex-acp", "exit 0");
    bench.program("codex", "echo \"$*\" > '" + seen.string() + "'; echo '{\"loggedIn\":true}'; exit " +
                               std::to_string(code));
    EXPECT_EQ(check_agent(bench.system(), "settings", "codex", AppConfig{}), expected);
    EXPECT_EQ(read_file(seen), "login status\n");
  }
}

TEST(AgentStatus, CodexProgramIsFoundBesideItsConnector) {
  AgentBench bench;
  // Without the connector there is no place to search beside, so the result is empty. With the
  // connector alone it is still empty, but the status changes from not_installed to problem,
  // because what has to be repaired is the connector's own package.
  EXPECT_EQ(find_codex_program(bench.folders()), std::nullopt);
  bench.program("codex-acp", "exit 0");
  EXPECT_EQ(find_codex_program(bench.folders()), std::nullopt);
  EXPECT_EQ(check_agent(bench.system(), "settings", "codex", AppConfig{}),
            status(AgentState::problem, "The Codex program was not found. Install the connector again."));

  // npm's layout: <prefix>/bin/codex-acp and <prefix>/lib/node_modules/...;
  // a "codex" that is a folder is passed over.
  const fs::path openai = bench.root() / "lib" / "node_modules" / "@agentclientprotocol" / "codex-acp" /
                          "node_modules" / "@openai";
  fs::create_directories(openai / "codex-decoy" / "vendor" / "x86_64-unknown-linux-musl" / "bin" / "codex");
  const fs::path seen = bench.root() / "seen";
  // The script lies deep inside the connector's package and not on the search path, so it can only
  // be found by starting from where codex-acp is.
  const fs::path packaged = bench.program("codex", "echo packaged > '" + seen.string() + "'",
                                          openai / "codex" / "vendor" / "x86_64-unknown-linux-musl" / "bin");
  EXPECT_EQ(find_codex_program(bench.folders()), packaged.string());
  EXPECT_EQ(check_agent(bench.system(), "settings", "codex", AppConfig{}),
            status(AgentState::ready, "Signed in through Codex."));
  // Shows that the status check really ran the packaged program, and did not merely find it.
  EXPECT_EQ(read_file(seen), "packaged\n");

  // A codex on the search path is used as it is.
  const fs::path own = bench.program("codex", "exit 1");
  EXPECT_EQ(find_codex_program(bench.folders()), own.string());
}

TEST(AgentStatus, StatusProgramFailuresAreProblems) {
  AgentBench bench;
  bench.program("claude", "exit 0");
  bench.program("claude-agent-acp", "exit 0");
  OpLog log;
  FakeDesktop desktop(log);
  AgentSystem system = bench.system();
  system.start = child_starter_from(desktop);  // nothing scripted: every start fails
  // The programs are found, but starting one fails. That comes back as a problem status with the
  // system's message after a fixed opening, not as an error of check_agent itself.
  EXPECT_EQ(check_agent(system, "settings", "claude", AppConfig{}),
            status(AgentState::problem, "It could not be run: No such file or directory (os error 2)"));
}

TEST(AgentStatus, HangingStatusProgramIsKilledAfterItsTimeLimit) {
  AgentBench bench;
  const fs::path pid_file = bench.root() / "pid";
  bench.program("claude-agent-acp", "exit 0");
  // The pid is written to a temporary name and then renamed, so whoever sees the file finds it
  // complete. exec replaces the shell with sleep under the same pid, so the recorded number is
  // that of the process that hangs.
  bench.program("claude", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                              pid_file.string() + "'; exec sleep 1000");
  ManualClock clock;
  // check_agent blocks until the status program answers or the limit passes, so it needs its own
  // thread while this one moves the clock.
  auto checked = std::async(std::launch::async, [&] {
    return check_agent(bench.system(&clock), "settings", "claude", AppConfig{});
  });
  // The clock may move only once the check is sleeping on it; an earlier advance could pass before
  // the limit had begun to count.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The script runs in real time, whatever the manual clock says. This waits up to 3000 times 10
  // ms, about 30 seconds, so that the pid is on disk before the program is killed.
  for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  // One second short of the limit the check must still be pending; the next second reaches the
  // limit exactly and must end it.
  clock.advance(kAgentCliLimit - 1s);
  EXPECT_EQ(checked.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(checked.get(), status(AgentState::problem, "It did not answer in time."));
  // By the time the answer is returned the process has to be gone, not just told to stop.
  EXPECT_TRUE(testing::process_gone(static_cast<std::uint32_t>(std::stoul(read_file(pid_file)))));
}

TEST(AgentStatus, AntigravityIsStartedInTheAgentFolder) {
  struct Case {
    const char* name;
    std::string init;
    std::string session;
    AgentStatus expected;
  };
  // A refusal of `session/new` means "sign in" only when the code is -32000 and the message
  // contains "auth" in any case. "Quota exceeded" fails the second condition and "auth backend
  // down" with -32603 fails the first, so both are problems that show the agent's own message. A
  // protocol version of 2 is a problem even though the session reply would be a success.
  const std::vector<Case> cases = {
      {"connected", kInitOk, R"("result":{"sessionId":"a"})", status(AgentState::ready, "Connected.")},
      {"not signed in", kInitOk, R"("error":{"code":-32000,"message":"Authentication required"})",
       status(AgentState::needs_setup, "Sign in with your Google account.")},
      {"auth in any case", kInitOk, R"("error":{"code":-32000,"message":"Please AUTHENTICATE"})",
       status(AgentState::needs_setup, "Sign in with your Google account.")},
      {"other refusal", kInitOk, R"("error":{"code":-32000,"message":"Quota exceeded"})",
       status(AgentState::problem, "Quota exceeded")},
      {"other code", kInitOk, R"("error":{"code":-32603,"message":"auth backend down"})",
       status(AgentState::problem, "auth backend down")},
      {"wrong protocol", R"("result":{"protocolVersion":2})", R"("result":{})",
       status(AgentState::problem, "it speaks a protocol version this app does not")},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    const fs::path lines = bench.root() / "lines";
    // Any first argument other than `acp` ends the script with 9, so a wrong command line cannot
    // pass as a working agent.
    bench.program("agy", "[ \"$1\" = acp ] || exit 9\n" + shell_agent(lines, c.init, c.session));
    AppConfig config;
    config.agent_folder = bench.home().string();
    EXPECT_EQ(check_agent(bench.system(), "settings", "antigravity", config), c.expected) << c.name;
    if (c.expected.state == AgentState::ready) {
      std::ifstream in(lines);
      std::string first, second;
      std::getline(in, first);
      std::getline(in, second);
      // The second recorded line is the `session/new` request. Its params must be exactly the
      // agent folder and an empty server list, with nothing added.
      EXPECT_EQ(json::parse(second)["params"], json({{"cwd", bench.home().string()}, {"mcpServers", json::array()}}));
    }
  }

  AgentBench bench;
  bench.program("agy", "exit 0");
  AppConfig config;
  // The program is present, so the only thing left to complain about is the folder, and the detail
  // names it.
  config.agent_folder = (bench.root() / "nowhere").string();
  EXPECT_EQ(check_agent(bench.system(), "settings", "antigravity", config),
            status(AgentState::problem, "The agent's folder does not exist: " + config.agent_folder));
}

TEST(AgentStatus, HermesNeedsAProviderThatIsNotATerminalLogin) {
  struct Case {
    const char* name;
    std::string first;   // what the first start answers to initialize, or "exit"
    std::string second;  // the same for the second start
    AgentStatus expected;
    int starts;
  };
  auto methods = [](const std::string& list) {
    return R"("result":{"protocolVersion":1,"authMethods":)" + list + "}";
  };
  const AgentStatus ready = status(AgentState::ready, "Hermes on this computer is ready.");
  const AgentStatus no_provider = status(AgentState::needs_setup, "Hermes has no AI provider set up yet.");
  // One method that is not of type "terminal" is enough, and a method without a type or one that
  // is no object counts as such. If the first start shows none, or ends without an answer, Hermes
  // is started once more and the second answer decides: "exit" followed by a method of type
  // "agent" is ready after 2 starts. When the first start already satisfies the check, the second
  // reply is never used.
  const std::vector<Case> cases = {
      {"a provider", methods(R"([{"id":"t","type":"terminal"},{"id":"k","type":"env_var"}])"), "exit", ready, 1},
      {"a method without type", methods(R"([{"id":"k"}])"), "exit", ready, 1},
      {"a method that is no object", methods(R"(["k"])"), "exit", ready, 1},
      {"terminal only twice", methods(R"([{"id":"t","type":"terminal"}])"),
       methods(R"([{"id":"t","type":"terminal"}])"), no_provider, 2},
      {"no list twice", R"("result":{"protocolVersion":1})", methods("[]"), no_provider, 2},
      {"second start shows one", "exit", methods(R"([{"id":"k","type":"agent"}])"), ready, 2},
      {"second start not signed in", "exit", R"("error":{"code":-32000,"message":"auth required"})",
       status(AgentState::needs_setup, "Set up Hermes."), 2},
      {"second start fails", "exit", "exit", status(AgentState::problem, "it stopped unexpectedly"), 2},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    const fs::path count = bench.root() / "count";
    // "exit" makes the script end without reading or answering; any other reply is sent with id 1,
    // after which cat holds the process open.
    auto answer = [](const std::string& reply) {
      if (reply == "exit") return std::string("exit 0");
      return "IFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1," + reply + "}'; cat >/dev/null";
    };
    // Each start appends one line to the count file before looking at it, so the first start sees
    // 1 and gives the first answer, and later starts give the second.
    bench.program("hermes", "[ \"$1\" = acp ] || exit 9\necho x >> '" + count.string() + "'\nif [ \"$(wc -l < '" +
                                count.string() + "')\" -eq 1 ]; then " + answer(c.first) + "; else " +
                                answer(c.second) + "; fi");
    EXPECT_EQ(check_agent(bench.system(), "settings", "hermes", AppConfig{}), c.expected) << c.name;
    std::string text = read_file(count);
    // The number of starts is checked too, since a needless second start would give the same
    // status.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.starts) << c.name;
  }
}

// A server record that passes validation, with a real host key line for it
// in the data folder's known_hosts when `known`.
RemoteHermes write_server(const AgentBench& bench, bool known) {
  RemoteHermes remote = default_remote_hermes();
  remote.host = "hermes.example.test";
  remote.user = "me";
  if (known) {
    ProcessOptions o;
    // The empty passphrase after -N keeps ssh-keygen from asking for one. The full path makes the
    // call independent of the test's PATH.
    o.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (bench.root() / "hostkey").string()};
    o.stdout_mode = Stdio::null;
    EXPECT_TRUE(Subprocess::start(o)->wait()->success());
    // A known_hosts line is the host name followed by the public key, which is what the .pub file
    // already holds.
    bench.write_known_hosts(remote.host + " " + read_file(bench.root() / "hostkey.pub"));
  }
  return remote;
}

TEST(AgentStatus, RemoteHermesSetupStepsStayOnThisComputer) {
  struct Case {
    const char* name;
    std::string host;
    std::string user;
    bool known;
    std::string folder;
    std::string detail;
  };
  // The cases fix the order of the steps: blank fields, then the form of the address, then the
  // host key, then the folder. The second case has both a blank user and an unsafe host and gets
  // the message for the blank field. An empty host or user here keeps the valid one from
  // write_server, while "   " really sets a blank.
  const std::vector<Case> cases = {
      {"blank host", "   ", "me", false, "", "Fill in your server's details."},
      {"blank user, bad host", "-oProxyCommand=x", " \t", false, "", "Fill in your server's details."},
      {"unsafe host", "-oProxyCommand=x", "me", false, "",
       "Enter the server's address, such as 203.0.113.10 or hermes.example.com."},
      {"unconfirmed key", "", "", false, "/srv/work", "Confirm the server's identity."},
      {"no folder yet", "", "", true, "", "Test the connection."},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    AppConfig config;
    config.hermes_remote = true;
    config.remote = write_server(bench, c.known);
    if (!c.host.empty()) config.remote.host = c.host;
    if (!c.user.empty()) config.remote.user = c.user;
    config.remote.folder = c.folder;
    std::vector<std::string> started;
    AgentSystem system = bench.system();
    // Notes the file name of each program and then starts it for real, so the key lookup still
    // works while the test learns what was run.
    system.start = [&started](const ChildSpec& spec) {
      started.push_back(fs::path(spec.program).filename().string());
      return start_linux_child(spec);
    };
    EXPECT_EQ(check_agent(system, "settings", "hermes", config), status(AgentState::needs_setup, c.detail))
        << c.name;
    // Only the local key tool may run; nothing reaches the server.
    for (const auto& program : started) EXPECT_EQ(program, "ssh-keygen") << c.name;
  }
}

class RemoteHermesStatus : public test::SshdSuite {};

TEST_F(RemoteHermesStatus, ProbesHermesOnTheServer) {
  AgentBench bench;
  AppConfig config;
  config.hermes_remote = true;
  config.remote = test::local_server(*sshd_);
  config.remote.folder = "/srv/work";
  // The remote command is the script's full path, so no search is needed on the server's side. Its
  // answer offers an env_var method, which makes the first start enough for ready.
  config.remote.command = bench
                              .program("hermes", "[ \"$1\" = acp ] || exit 9\nIFS= read -r l; printf '%s\\n' "
                                                 "'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1,"
                                                 "\"authMethods\":[{\"id\":\"k\",\"type\":\"env_var\"}]}}'; "
                                                 "cat >/dev/null",
                                       bench.root() / "server")
                              .string();
  const AgentSystem system = bench.system();
  // Without this step the check would stop at "Confirm the server's identity." and never connect.
  auto confirmed = bench.confirm_host(config.remote);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();

  EXPECT_EQ(check_agent(system, "settings", "hermes", config),
            status(AgentState::ready, "Connected to Hermes on your server."));

  // A server whose key is not the one confirmed: the ssh failure in words.
  bench.write_known_hosts("[127.0.0.1]:" + std::to_string(sshd_->port()) + " " +
                          read_file(sshd_->other_key().string() + ".pub"));
  ManualClock clock;  // the pause between the two attempts passes at once
  auto checked = std::async(std::launch::async, [&] {
    return check_agent(bench.system(&clock), "settings", "hermes", config);
  });
  // The first attempt goes through a real ssh, so up to 60 seconds of real time are allowed until
  // the check reaches its pause.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  // Moving the clock by exactly the pause releases the second attempt, which meets the same wrong
  // key and gives the final status.
  clock.advance(kHermesProbePause);
  EXPECT_EQ(checked.get(),
            status(AgentState::problem,
                   "The server's identity is not the one you confirmed. Check it again before going on."));
}

}  // namespace
}  // namespace nimbrel
