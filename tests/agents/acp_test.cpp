// The ACP connection against a real agent built from the official SDK
// (peer/agent.mjs under node), and against small shell agents where the exact
// bytes on the wire matter.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/acp.h"
#include "agents/agent_table.h"
#include "platform/linux/linux_desktop.h"
#include "process_group.h"

namespace nimbrel {

// GoogleTest finds this printer through the namespace of AgentError, so it has to stay outside the
// unnamed namespace below. A failed comparison then shows, for example, rpc("auth required",
// -32000).
void PrintTo(const AgentError& e, std::ostream* os) {
  *os << (e.kind == AgentError::Kind::rpc ? "rpc(" : "message(") << '"' << e.text << "\", " << e.code << ')';
}

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

ChildStarter real_children() { return [](const ChildSpec& spec) { return start_linux_child(spec); }; }

std::string node_path() {
  auto node = find_agent_executable("node", {});
  return node ? *node : std::string("/usr/bin/node");
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns a connection.
AcpConnection start_peer() {
  const std::string script = NIMBREL_ACP_PEER;
  const auto modules = std::filesystem::path(script).parent_path() / "node_modules" / "@agentclientprotocol";
  EXPECT_TRUE(std::filesystem::exists(modules)) << "run scripts/setup (npm ci in tests/agents/peer)";
  auto acp = spawn_acp_adapter(real_children(), node_path(), {script}, {}, std::nullopt);
  EXPECT_TRUE(acp.has_value());
  return std::move(*acp);
}

// A shell agent: `script` runs under /bin/sh -c.
AcpConnection start_shell(const std::string& script) {
  auto acp = spawn_acp_adapter(real_children(), "/bin/sh", {"-c", script}, {}, std::nullopt);
  EXPECT_TRUE(acp.has_value());
  return std::move(*acp);
}

// True when the process has no /proc entry or is a zombie, that is, it has ended but its parent
// has not collected it yet.
bool process_gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself hold spaces or `)`, so the search starts
  // from the end. In `12 (a) b) Z 1` the last `)` is followed by a blank and then the state letter
  // `Z`.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

const json kInitialize = {{"protocolVersion", 1}, {"clientCapabilities", json::object()}};

TEST(AcpPeer, HandshakeSessionsErrorsAndPromptOutsideATurn) {
  AcpConnection acp = start_peer();
  auto init = acp_request(acp, "initialize", kInitialize, 90s);
  ASSERT_TRUE(init.has_value()) << init.error().text;
  EXPECT_EQ((*init)["protocolVersion"], 1);
  // Ids count from 1 for each request sent: initialize is 1, session/new 2, session/set_mode 3 and
  // the prompt 4.
  EXPECT_EQ(acp.last_id(), 1u);

  auto session = acp_request(acp, "session/new", {{"cwd", "/tmp"}, {"mcpServers", json::array()}}, 90s);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  EXPECT_EQ((*session)["sessionId"], "peer-1");
  EXPECT_EQ((*session)["_meta"]["cwd"], "/tmp");

  auto mode = acp_request(acp, "session/set_mode", {{"sessionId", "peer-1"}, {"modeId", "ask"}}, 90s);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), AgentError::rpc("mode refused: only default", -32000));

  // A plain request is no prompt turn: the chunks are dropped, permission is
  // answered as cancelled and the file read as an unknown method; the
  // prompt's own reply still arrives.
  auto prompt = acp_request(
      acp, "session/prompt",
      {{"sessionId", "peer-1"}, {"prompt", json::array({{{"type", "text"}, {"text", "hi"}}})}}, 90s);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().text;
  EXPECT_EQ((*prompt)["stopReason"], "end_turn");
  EXPECT_EQ((*prompt)["_meta"]["permission"], json({{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ((*prompt)["_meta"]["readFile"]["code"], -32601);
  EXPECT_EQ((*prompt)["_meta"]["readFile"]["message"], "Method not found");
  // The refused session/set_mode has used up an id like the requests that succeeded.
  EXPECT_EQ(acp.last_id(), 4u);

  // The pid is read first because the kill takes the connection over.
  const auto pid = acp.pid();
  kill_agent_process(std::move(acp));
  EXPECT_TRUE(process_gone(pid));

  // Ids belong to one connection.
  AcpConnection second = start_peer();
  ASSERT_TRUE(acp_request(second, "initialize", kInitialize, 90s).has_value());
  EXPECT_EQ(second.last_id(), 1u);
  kill_agent_process(std::move(second));
}

// Plays the part of the prompt turn by hand: it sends the prompt without waiting, then reads
// events and answers the agent's calls itself until the reply comes. The answer it gives to the
// permission call is seen again in the reply's `_meta`.
TEST(AcpPeer, PromptTurnReadsUpdatesAndAnswersPermission) {
  AcpConnection acp = start_peer();
  ASSERT_TRUE(acp_request(acp, "initialize", kInitialize, 90s).has_value());
  ASSERT_TRUE(acp_request(acp, "session/new", {{"cwd", "/tmp"}, {"mcpServers", json::array()}}, 90s).has_value());
  auto id = acp_send_request(
      acp, "session/prompt",
      {{"sessionId", "peer-1"}, {"prompt", json::array({{{"type", "text"}, {"text", "hi"}}})}});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 3u);

  std::string text;
  json reply;
  // No cancel, permission or deadline source is set, so what the wait can report here is a message
  // or the end of the output.
  AgentEventSources sources;
  while (reply.is_null()) {
    AgentEvent event = next_agent_event(acp, sources);
    // Also the way out if the agent dies: the end of its output is another kind of event, and the
    // loop stops instead of waiting for a reply.
    ASSERT_EQ(event.kind, AgentEvent::Kind::incoming_message);
    const json& m = event.message;
    // The kind is tested before the id. The agent numbers its own calls, so one of them may carry
    // the same number as the prompt, and matching the id first could take that call for the reply.
    if (acp_is_notification(m) && m["method"] == "session/update") {
      text += m["params"]["update"]["content"]["text"].get<std::string>();
    } else if (acp_is_request(m) && m["method"] == "session/request_permission") {
      EXPECT_EQ(m["params"]["toolCall"]["toolCallId"], "call-1");
      ASSERT_TRUE(acp_send_response(acp, m["id"], {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
    } else if (acp_is_request(m)) {
      ASSERT_TRUE(acp_write_message(acp, {{"error", {{"code", -32601}, {"message", "Method not found"}}},
                                          {"id", m["id"]},
                                          {"jsonrpc", "2.0"}}));
    } else if (acp_reply_matches(m, *id)) {
      reply = m["result"];
    }
  }
  EXPECT_EQ(text, "Hello, world");
  EXPECT_EQ(reply["_meta"]["permission"]["outcome"]["optionId"], "allow");
  kill_agent_process(std::move(acp));
}

TEST(AcpPeer, AgentThatDiesQuotesItsLastErrorLine) {
  AcpConnection acp = start_peer();
  ASSERT_TRUE(acp_request(acp, "initialize", kInitialize, 90s).has_value());
  auto prompt = acp_request(
      acp, "session/prompt",
      {{"sessionId", "x"}, {"prompt", json::array({{{"type", "text"}, {"text", "stderr: out of tokens"}}})}}, 90s);
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error(), AgentError::message("it stopped. Last message: out of tokens"));
  // A write after the output ended may still land in the pipe; when it fails,
  // it fails the same way, and the id is spent either way.
  auto again = acp_send_request(acp, "session/new", json::object());
  if (!again) {
    EXPECT_EQ(again.error().text, "it stopped. Last message: out of tokens");
  }
  // The handshake took id 1, the prompt 2 and the last request 3, whether or not its write went
  // through.
  EXPECT_EQ(acp.last_id(), 3u);
}

// ---- exact bytes, with a shell agent ----------------------------------------

TEST(AcpWire, RequestLineIsCompactSortedAndEndsWithOneLineFeed) {
  // Compare the line itself by letting the agent store it in a file.
  const auto file = std::filesystem::temp_directory_path() / ("acp_line_" + std::to_string(::getpid()));
  // The first `head` stores exactly one line and ends before the reply is printed, so the file is
  // complete once the request returns. The last `cat` keeps the agent alive until its input
  // closes.
  AcpConnection raw = start_shell("head -n 1 > '" + file.string() +
                                  "'; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1}'; cat >/dev/null");
  // The members are passed as `z`, `a` so that the sorted order in the expected line cannot come
  // from the order given here.
  ASSERT_TRUE(acp_request(raw, "initialize", {{"z", 1}, {"a", "b"}}, 90s).has_value());
  kill_agent_process(std::move(raw));
  // Binary mode, because the line ending itself is part of what is compared.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(file);
  EXPECT_EQ(bytes, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"a\":\"b\",\"z\":1}}\n");
}

struct ReplyCase {
  const char* name;
  std::vector<std::string> lines;  // what the agent writes after reading the request
  AgentResult<json> expected;
};

TEST(AcpWire, RepliesAreMatchedAndJudgedByTheirMembers) {
  // Where a line must be passed over, it comes before the true reply and mostly carries another
  // value. Taking it by mistake would give `{"no":1}` instead of `{"yes":1}`, or 1 instead of 2.
  const std::vector<ReplyCase> cases = {
      {"text id never matches", {R"({"jsonrpc":"2.0","id":"1","result":{"no":1}})", R"({"jsonrpc":"2.0","id":1,"result":{"yes":1}})"}, json({{"yes", 1}})},
      {"fractional id never matches", {R"({"jsonrpc":"2.0","id":1.0,"result":1})", R"({"jsonrpc":"2.0","id":1,"result":2})"}, json(2)},
      {"negative id never matches", {R"({"jsonrpc":"2.0","id":-1,"result":1})", R"({"jsonrpc":"2.0","id":1,"result":3})"}, json(3)},
      {"not JSON, blank and non-objects are skipped", {"plain words", "", "5", "[1]", R"({"jsonrpc":"2.0","id":1,"result":"ok"})"}, json("ok")},
      {"CRLF line", {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":7}\r"}, json(7)},
      {"null error still fails", {R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})"}, std::unexpected(AgentError::rpc("unknown error", 0))},
      {"neither member answers null", {R"({"jsonrpc":"2.0","id":1})"}, json(nullptr)},
      {"notification dropped", {R"({"jsonrpc":"2.0","method":"session/update","params":{}})", R"({"jsonrpc":"2.0","id":1,"result":8})"}, json(8)},
      {"error reply", {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"auth required"}})"}, std::unexpected(AgentError::rpc("auth required", -32000))},
  };
  const auto file = std::filesystem::temp_directory_path() / ("acp_replies_" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    {
      // The inner block closes the stream, so the lines are on disk before the agent is started to
      // `cat` them.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (const auto& line : c.lines) out << line << '\n';
    }
    // The first `head` holds the replies back until the request has arrived, and the final `cat`
    // keeps the output open, so no case can end by the agent exiting.
    const std::string script = "head -n 1 >/dev/null; cat '" + file.string() + "'; cat >/dev/null";
    AcpConnection acp = start_shell(script);
    auto got = acp_request(acp, "initialize", json::object(), 90s);
    EXPECT_EQ(got, c.expected) << c.name;
    kill_agent_process(std::move(acp));
  }
  std::filesystem::remove(file);
}

TEST(AcpWire, CallsFromTheAgentDuringARequestAreAnswered) {
  const auto file = std::filesystem::temp_directory_path() / ("acp_answers_" + std::to_string(::getpid()));
  // The agent waits with `head -n 3` for three answers before it sends its reply, so the request
  // can only succeed if the calls are answered while it is still waiting. The third call has no id
  // and still gets an answer.
  AcpConnection acp = start_shell(
      "head -n 1 >/dev/null; "
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"session/request_permission\",\"params\":{}}'; "
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"fs/read_text_file\",\"params\":{}}'; "
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"method\":\"session/request_permission\",\"params\":{}}'; "
      "head -n 3 > '" + file.string() + "'; "
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"done\"}'; cat >/dev/null");
  auto got = acp_request(acp, "initialize", json::object(), 90s);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "done");
  kill_agent_process(std::move(acp));
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(file);
  // Answers come in the order of the calls, with sorted keys. The call without an id is answered
  // with `"id":null`.
  EXPECT_EQ(bytes,
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"outcome\":{\"outcome\":\"cancelled\"}}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{\"outcome\":{\"outcome\":\"cancelled\"}}}\n");
}

TEST(AcpWire, SilentAgentTimesOutNamingMethodAndWholeSeconds) {
  // Reads its input and never writes, so neither an exit nor a failed write can end the wait
  // before the time limit does.
  AcpConnection acp = start_shell("cat >/dev/null");
  // The fraction is cut in the message, not rounded: 1.5 seconds is reported as 1.
  auto got = acp_request(acp, "session/new", json::object(), std::chrono::duration<double>(1.5));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), AgentError::message("it did not answer `session/new` within 1 seconds"));
  kill_agent_process(std::move(acp));
}

TEST(AcpWire, InvalidUtf8EndsTheOutput) {
  // Octal 377 is the byte 0xFF, which occurs nowhere in valid UTF-8. The good reply on the next
  // line is not reached, and since the agent wrote nothing to its error output, the message has no
  // line to quote.
  AcpConnection acp = start_shell("head -n 1 >/dev/null; printf '\\377\\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\\n'; cat >/dev/null");
  auto got = acp_request(acp, "initialize", json::object(), 90s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), AgentError::message("it stopped unexpectedly"));
  kill_agent_process(std::move(acp));
}

TEST(AcpWire, ALineLongerThanTheLimitEndsTheTurnWithItsOwnError) {
  // 20 MiB without a line feed, and the agent stays alive: the reply is
  // refused at the limit instead of waited for, and a stderr line as long
  // is dropped without ending anything.
  AcpConnection acp = start_shell(
      "head -n 1 >/dev/null; head -c 20971520 /dev/zero | tr '\\0' x >&2; echo ' tail' >&2; "
      "printf '{\"jsonrpc\":\"2.0\",\"method\":\"note\"}\\n'; head -c 20971520 /dev/zero | tr '\\0' x; "
      "cat >/dev/null");
  auto got = acp_request(acp, "initialize", json::object(), 90s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), AgentError::message("it sent a line longer than 16 MiB, so reading stopped"));
  kill_agent_process(std::move(acp));
}

struct ExitCase {
  const char* name;
  std::string stderr_script;
  std::string expected;
};

TEST(AcpWire, LostAgentIsDescribedFromItsErrorOutput) {
  // Two blanks and 498 letters make 500 characters. The cut to 300 leaves the two blanks and 298
  // letters, so leading blanks count toward the limit.
  const std::string long_line = "  " + std::string(498, 'x');
  const std::vector<ExitCase> cases = {
      {"last non-blank line", "echo first >&2; echo 'line L' >&2; echo '   ' >&2", "it stopped. Last message: line L"},
      {"nothing written", "", "it stopped unexpectedly"},
      {"blank lines only", "printf '  \\n\\t\\n' >&2", "it stopped unexpectedly"},
      {"300 characters, leading blanks kept", "printf '%s\\n' '" + long_line + "' >&2",
       "it stopped. Last message: " + long_line.substr(0, 300)},
      {"last line without line feed", "printf 'a\\nb' >&2", "it stopped. Last message: b"},
  };
  for (const auto& c : cases) {
    // A line feed separates the script from `exit 1`, because a semicolon after the empty script
    // of the second case would be a shell syntax error.
    AcpConnection acp = start_shell(c.stderr_script + "\nexit 1");
    auto got = acp_request(acp, "initialize", json::object(), 90s);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), AgentError::message(c.expected)) << c.name;
  }
}

TEST(AcpWire, ErrorTailKeepsTheLastTwentyLines) {
  // Writes 25 lines, of which 6 to 25 are the last twenty. The exit status is 0, yet the request
  // still fails, since an agent that ends without replying has not answered.
  AcpConnection acp = start_shell("i=1; while [ $i -le 25 ]; do echo line$i >&2; i=$((i+1)); done; exit 0");
  ASSERT_FALSE(acp_request(acp, "initialize", json::object(), 90s).has_value());
  std::vector<std::string> expected;
  for (int i = 6; i <= 25; ++i) expected.push_back("line" + std::to_string(i));
  EXPECT_EQ(acp.stderr_tail(), expected);
}

TEST(AcpWire, StartFailures) {
  auto missing = spawn_acp_adapter(real_children(), "/nonexistent/agent-acp", {}, {}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // What follows the prefix is not compared, because the wording of the reason comes from the
  // system.
  EXPECT_TRUE(missing.error().text.starts_with("could not start it: ")) << missing.error().text;
}

TEST(AcpWire, EnvironmentAndWorkingFolderReachTheChild) {
  // The script sends back what it sees of its environment and folder as the result. The caller
  // asks for `0` in NoDefaultCurrentDirectoryInExePath but the child sees `1`, so the adapter's
  // own value wins over the caller's.
  auto started = spawn_acp_adapter(
      real_children(), "/bin/sh",
      {"-c", "head -n 1 >/dev/null; printf '{\"id\":1,\"result\":[\"%s\",\"%s\",\"%s\"]}\\n' \"$A\" \"$NoDefaultCurrentDirectoryInExePath\" \"$(pwd)\"; cat >/dev/null"},
      {{"A", "one"}, {"NoDefaultCurrentDirectoryInExePath", "0"}}, "/tmp");
  ASSERT_TRUE(started.has_value());
  auto got = acp_request(*started, "initialize", json::object(), 90s);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, json({"one", "1", "/tmp"}));
  kill_agent_process(std::move(*started));
}

// ---- ending the agent -------------------------------------------------------

TEST(AcpKill, StubbornAgentIsEndedWithItsChildren) {
  // Ignored signals stay ignored in programs the shell starts, so TERM and HUP do not end the
  // `sleep` either. The endless loop never reads input, so closing it changes nothing, and only a
  // forced kill is left.
  AcpConnection acp = start_shell("trap '' TERM HUP; sleep 1000 & echo \"{\\\"pid\\\":$!}\"; while :; do sleep 1; done");
  AgentEventSources sources;
  AgentEvent event = next_agent_event(acp, sources);
  ASSERT_EQ(event.kind, AgentEvent::Kind::incoming_message);
  const auto grandchild = event.message["pid"].get<std::uint32_t>();
  const auto pid = acp.pid();
  kill_agent_process(std::move(acp));
  // Checked without a wait: by the time the kill returns, the agent itself has to be gone. Only
  // its child gets time below.
  EXPECT_TRUE(process_gone(pid));
  // A hang guard only: the kill reaches the grandchild at once, a loaded
  // machine may take long to show it.
  for (int i = 0; i < 3000 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(grandchild));
}

// A python program in a file of its own that runs `sleep 1000` in a
// pseudo-terminal (a session of its own), deaf to the hang-up the terminal's
// end sends as a shell started with nohup would, writes
// {"pid":<program>,"holder":<itself>} once that runs, and then does `last`.
// `first` runs before the terminal opens.
std::filesystem::path pty_program(const std::string& name, const std::string& first, const std::string& last) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("nimbrel-pty-" + name + "-" + std::to_string(::getpid()) + ".py");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // when the path is returned. The program waits for the byte `r` from its child before it prints
  // the pids, so the child already ignores the hang-up when a test learns of it.
  std::ofstream(file) << "import os, pty, signal, sys, time\n" << first
                      << "pid, fd = pty.fork()\n"
                         "if pid == 0:\n"
                         "    signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                         "    os.write(1, b'r')\n"
                         "    os.execvp('sleep', ['sleep', '1000'])\n"
                         "os.read(fd, 1)\n"
                         "sys.stdout.write('{\"pid\":%d,\"holder\":%d}\\n' % (pid, os.getpid()))\n"
                         "sys.stdout.flush()\n"
                      << last;
  return file;
}

TEST(AcpKill, StoppingEndsWhatRunsInAPseudoTerminalToo) {
  // The agent starts a holder that runs a program in a pseudo-terminal (a
  // session of its own) which keeps the agent's output pipe open. Whether
  // the agent ends when its input closes or ignores everything until it is
  // killed, the stop leaves neither the holder nor the program behind.
  const std::filesystem::path holder = pty_program("holder", "os.dup2(1, 3, inheritable=True)\n", "time.sleep(1000)\n");
  // An agent that opens the pseudo-terminal itself and ends once its input
  // ends: the program in it is then nobody's child and in no group of ours.
  const std::filesystem::path opener = pty_program("opener", "", "sys.stdin.read()\n");
  struct Case {
    std::string name;
    std::string script;
  };
  // In the first two cases the holder is a background child of the shell. In the third `exec`
  // turns the shell into the python program, so the holder is the agent itself.
  const Case cases[] = {
      {"the agent ends when its input closes", "python3 " + holder.string() + " & cat >/dev/null"},
      {"the agent ignores everything", "trap '' TERM HUP; python3 " + holder.string() + " & while :; do sleep 1; done"},
      {"the agent opens the terminal and ends when its input closes", "exec python3 " + opener.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpConnection acp = start_shell(c.script);
    AgentEventSources sources;
    AgentEvent event = next_agent_event(acp, sources);
    ASSERT_EQ(event.kind, AgentEvent::Kind::incoming_message);
    const int in_terminal = event.message["pid"].get<int>();
    const int holder_pid = event.message["holder"].get<int>();
    // A process whose session id is its own pid leads that session. This has to hold first, or the
    // case would show no more than the end of an ordinary child.
    ASSERT_EQ(::getsid(in_terminal), in_terminal) << "not in a session of its own";
    kill_agent_process(std::move(acp));
    for (const int pid : {in_terminal, holder_pid}) {
      const bool left = testing::runs_after_kill(pid);
      EXPECT_FALSE(left) << "process " << pid << " is left";
      // Ends a process that was left, so that a failed run does not leave a `sleep 1000` on the
      // machine. The check above is an EXPECT so that this line is still reached.
      if (left) ::kill(pid, SIGKILL);
    }
  }
  std::filesystem::remove(holder);
  std::filesystem::remove(opener);
}

TEST(AcpKill, DroppingTheConnectionEndsTheAgent) {
  // Declared outside the block because the connection is gone when the check runs. No kill is
  // called here; leaving the scope has to end the agent, and to have done so before the next line.
  std::uint32_t pid = 0;
  {
    AcpConnection acp = start_shell("trap '' TERM HUP; while :; do sleep 1; done");
    pid = acp.pid();
  }
  EXPECT_TRUE(process_gone(pid));
}

// ---- the prompt turn's wait ------------------------------------------------

TEST(AcpEvents, ReadySourcesHaveNoFixedPriority) {
  // Sends 400 empty objects in one burst and then stays alive, so the end of the output does not
  // join the two sources under test.
  AcpConnection acp = start_shell("yes '{}' | head -n 400; cat >/dev/null");
  AgentEventSources sources;
  // The first message arrives with the rest of the burst behind it.
  ASSERT_EQ(next_agent_event(acp, sources).kind, AgentEvent::Kind::incoming_message);
  // A deadline one second in the past is ready on every call. A wait that always looked at the
  // deadline first would never report a message, and `messages` would still be 0 after 5000
  // rounds.
  sources.deadline = std::chrono::steady_clock::now() - 1s;
  // The reader may still be queueing the burst on a busy machine; once both
  // sources are ready, both must come up.
  int messages = 0, deadlines = 0;
  for (int i = 0; i < 5000 && (messages == 0 || deadlines == 0); ++i) {
    auto event = next_agent_event(acp, sources);
    if (event.kind == AgentEvent::Kind::incoming_message) ++messages;
    if (event.kind == AgentEvent::Kind::deadline_passed) {
      ++deadlines;
      // Gives the reader a moment while only deadlines come up, so the rounds are not used up
      // before the burst is queued.
      if (messages == 0) std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_GT(messages, 0);
  EXPECT_GT(deadlines, 0);
  kill_agent_process(std::move(acp));
}

TEST(AcpEvents, CancelPermissionAndEnd) {
  // The agent stays silent until it gets a line, so the events in the three blocks can only come
  // from the source that each block sets.
  AcpConnection acp = start_shell("head -n 1 >/dev/null");
  {
    auto [tx, rx] = make_watch(false);
    AgentEventSources sources;
    sources.cancel = &rx;
    // The value is already true before the wait begins, so a cancel sent earlier must not be
    // missed.
    tx.send(true);
    EXPECT_EQ(next_agent_event(acp, sources).kind, AgentEvent::Kind::cancel_requested);
  }
  {
    auto [tx, rx] = make_watch(false);
    AgentEventSources sources;
    sources.cancel = &rx;
    // The thread owns the sender and ends after 50 ms without sending anything. Losing the sender
    // this way counts as a cancel, so a turn cannot outlive the side that could stop it.
    std::jthread drop([sender = std::move(tx)]() mutable { std::this_thread::sleep_for(50ms); });
    EXPECT_EQ(next_agent_event(acp, sources).kind, AgentEvent::Kind::cancel_requested);
  }
  {
    auto [tx, rx] = make_oneshot<bool>();
    AgentEventSources sources;
    sources.permission = &rx;
    // The answer comes 50 ms into the wait, so it has to wake a wait that has already begun.
    std::jthread answer([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(50ms);
      sender.send(true);
    });
    auto event = next_agent_event(acp, sources);
    EXPECT_EQ(event.kind, AgentEvent::Kind::permission_answer);
    EXPECT_TRUE(event.approved);
  }
  // The agent exits once its input is closed; the queue then ends.
  ASSERT_TRUE(acp_write_message(acp, json::object()));
  AgentEventSources none;
  EXPECT_EQ(next_agent_event(acp, none).kind, AgentEvent::Kind::incoming_ended);
}

// ---- error members -----------------------------------------------------------

TEST(AcpErrors, ErrorMemberTable) {
  struct Case {
    json error;
    AgentError expected;
  };
  // Each part falls back on its own. A missing message becomes `unknown error`, and details are
  // added after a colon only if they are text. A code that is no integer or does not fit becomes
  // 0: 12.5 gives 0, not 12, and so does 18446744073709551615, the largest unsigned 64-bit number.
  const std::vector<Case> cases = {
      {{{"code", -32000}, {"message", "M"}}, AgentError::rpc("M", -32000)},
      {{{"message", "M"}, {"data", {{"details", "D"}}}}, AgentError::rpc("M: D", 0)},
      {json::object(), AgentError::rpc("unknown error", 0)},
      {{{"code", 12.5}, {"message", "M"}}, AgentError::rpc("M", 0)},
      {{{"code", "5"}, {"message", "M"}}, AgentError::rpc("M", 0)},
      {{{"code", 18446744073709551615ull}, {"message", "M"}}, AgentError::rpc("M", 0)},
      {{{"message", "M"}, {"data", {{"details", 5}}}}, AgentError::rpc("M", 0)},
      {{{"data", {{"details", "D"}}}}, AgentError::rpc("unknown error: D", 0)},
      {json("text"), AgentError::rpc("unknown error", 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_error_text(c.error), c.expected) << c.error.dump();
}

TEST(AcpErrors, MessageKinds) {
  // An id of 0 is a real id, while a null id counts as none and makes the message a notification.
  EXPECT_TRUE(acp_is_request(json::parse(R"({"method":"m","id":0})")));
  EXPECT_FALSE(acp_is_request(json::parse(R"({"method":"m","id":null})")));
  EXPECT_TRUE(acp_is_notification(json::parse(R"({"method":"m","id":null})")));
  EXPECT_TRUE(acp_is_notification(json::parse(R"({"method":"m"})")));
  EXPECT_FALSE(acp_is_notification(json::parse(R"({"method":5})")));
  EXPECT_FALSE(acp_is_request(json::parse("[1]")));
  EXPECT_TRUE(acp_reply_matches(json::parse(R"({"id":3})"), 3));
  // Ids are compared by type as well as by value: the integer 3 matches, but 3.0 and the text "3"
  // do not.
  EXPECT_FALSE(acp_reply_matches(json::parse(R"({"id":3.0})"), 3));
  EXPECT_FALSE(acp_reply_matches(json::parse(R"({"id":"3"})"), 3));
  EXPECT_FALSE(acp_reply_matches(json::parse("3"), 3));
}

}  // namespace
}  // namespace nimbrel
