// Prompt turns against real agents: the scripted SDK agent streams text,
// tool calls and permission requests and reacts to session/cancel; shell
// agents send the malformed or misaddressed messages an SDK would not.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "agents/prompt_turn.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using namespace nimbrel::testing;
using nlohmann::json;

// One script step that sends a session update exactly as given, for the kinds that say and
// tool_call do not build.
json update(json body) { return {{"update", std::move(body)}}; }
// The params of one permission request, for an ask_all step that takes several of them; the
// options are the same for each.
json ask_params(json call) { return {{"toolCall", std::move(call)}, {"options", kOnce}}; }

class PromptTurn : public ::testing::Test {
 protected:
  // Starts the agent and fills slot_. What session/new is to carry, such as input_.screen_tools,
  // must be set before this call. A failed ASSERT here leaves start() but not the test that called
  // it.
  void start(json config = json::object()) {
    launch_ = scripted_launch(tmp_.path() / "log", std::move(config));
    input_.folder = tmp_.path();
    auto started = start_agent_session(real_spawner(), slot_, launch_, input_);
    ASSERT_TRUE(started.has_value()) << started.error().text;
  }

  // Runs one turn whose prompt text is the script the agent follows. Each call makes a new
  // context, so answer, audit and approved start empty, while the session, the turn object and the
  // event log carry over. A cancel or discard set on turn_ beforehand therefore applies to the
  // run.
  AgentResult<void> run(json steps, bool fresh = false) {
    input_.prompt = script(std::move(steps));
    context_ = new_turn_context(turn_, events_.emitter(), launch_,
                                overlay_permission_asker(events_.emitter(), approvals_));
    // The limit belongs to the context just made, so a test changes stop_limit_ before it calls
    // run().
    context_.stop_limit = stop_limit_;
    return prompt_turn(context_, *slot_, input_, fresh);
  }

  // slot_ is empty when a test did not use start() or when starting failed, and then there is no
  // process to end.
  void TearDown() override {
    if (slot_) kill_agent_process(std::move(slot_->connection));
  }

  // Reads from the agent's own log, so it tells what arrived there rather than what the turn meant
  // to send.
  std::vector<json> received(const std::string& method) { return params_of(read_agent_log(tmp_.path() / "log"), method); }

  // Answers the `nth` overlay question as the approval commands would.
  void answer(std::size_t nth, bool allow) {
    // The call_id is made anew for each question, so it has to be taken from the event. run()
    // blocks the test's thread until the turn ends, so tests call this from a second thread.
    const json shown = events_.wait_for("approval-required", nth);
    ASSERT_TRUE(approvals_->answer(shown["call_id"].get<std::string>(), allow));
  }

  // Serves as the agent's working folder and also holds its log.
  TempFolder tmp_;
  AgentLaunch launch_;
  TurnInput input_;
  std::shared_ptr<AgentSession> slot_;
  // Made with the fixture rather than in run(), so that tests can cancel or discard the turn
  // before it starts or from another thread while it runs.
  std::shared_ptr<AgentTurn> turn_ = std::make_shared<AgentTurn>();
  // Shared between the asker inside the context and the thread that answers.
  std::shared_ptr<PendingApprovals> approvals_ = std::make_shared<PendingApprovals>();
  EventLog events_;
  TurnContext context_;
  std::chrono::milliseconds stop_limit_ = kAgentStopLimit;
};

TEST_F(PromptTurn, StreamsTextAndToolCallsInOrder) {
  start();
  // The four calls cover different lives: t1 goes through all its states, t2 arrives already
  // completed, t3 is first heard of in an update, and t4 is still pending when the turn ends.
  auto done = run({say("Looking"),
                   tool_call("tool_call", "t1", {{"title", "Read file"}, {"kind", "read"}, {"status", "pending"},
                                                 {"rawInput", {{"path", "/a"}}}}),
                   tool_call("tool_call_update", "t1", {{"status", "in_progress"}}),
                   say("Found it"),
                   tool_call("tool_call_update", "t1", {{"status", "completed"}}),
                   tool_call("tool_call", "t2", {{"title", "Run"}, {"kind", "execute"}, {"status", "completed"}}),
                   tool_call("tool_call_update", "t3", {{"status", "failed"}}),
                   tool_call("tool_call", "t4", {{"title", "Long"}, {"status", "pending"}}),
                   say("Done.")});
  ASSERT_TRUE(done.has_value()) << done.error().text;
  // Text that follows a tool call starts a new paragraph, and the blank line is part of the chunk
  // that is sent, as "\n\nFound it" below shows.
  EXPECT_EQ(context_.answer, "Looking\n\nFound it\n\nDone.");

  auto events = events_.events();
  std::vector<std::string> shape;
  for (auto& [name, payload] : events) {
    // Text chunks carry a plain string and tool events an object, so both are reduced to one line,
    // which lets the whole order be compared at once.
    shape.push_back(name + " " + (payload.is_string() ? payload.get<std::string>() : payload["call_id"].get<std::string>()));
  }
  // The in_progress update of t1 causes no event. t2 and t3 get their calling and result events
  // together. The result of t4 comes after the last text, because open calls are closed at the end
  // of the turn.
  EXPECT_EQ(shape, (std::vector<std::string>{"ai-chunk Looking", "tool-calling t1", "ai-chunk \n\nFound it",
                                             "tool-result t1", "tool-calling t2", "tool-result t2", "tool-calling t3",
                                             "tool-result t3", "tool-calling t4", "ai-chunk \n\nDone.",
                                             "tool-result t4"}));
  EXPECT_EQ(events[1].second, json({{"args", {{"path", "/a"}}}, {"call_id", "t1"}, {"name", "Read file"}, {"risk", "review"}}));
  EXPECT_EQ(events[3].second["success"], true);
  EXPECT_EQ(events[3].second["result"], nullptr);
  // A call without rawInput shows an empty object in the event, but its audit entry keeps null, as
  // checked further down.
  EXPECT_EQ(events[4].second["args"], json::object());
  EXPECT_EQ(events[6].second["name"], "use a tool");
  EXPECT_EQ(events[7].second["success"], false);
  // t4 reported no outcome, so it is closed as not successful and with a duration of 0.
  EXPECT_EQ(events[10].second, json({{"call_id", "t4"}, {"duration_ms", 0}, {"name", "Long"}, {"result", nullptr}, {"success", false}}));

  // Three entries for four calls: t4 was closed by the end of the turn and not by a status of its
  // own, so it is not audited.
  ASSERT_EQ(context_.audit.size(), 3u);
  EXPECT_EQ(context_.audit[0].tool, "Read file");
  EXPECT_EQ(context_.audit[0].args, json({{"path", "/a"}}));
  EXPECT_EQ(context_.audit[0].result, "completed");
  // Nobody was asked about this call, so the approval is put down to the agent itself.
  EXPECT_EQ(context_.audit[0].approved_by, "agent");
  EXPECT_EQ(context_.audit[1].args, nullptr);
  EXPECT_EQ(context_.audit[2].tool, "use a tool");
  EXPECT_EQ(context_.audit[2].result, "failed");
}

TEST_F(PromptTurn, ContextGoesAlongOnlyWithAFreshSessionOrANewContext) {
  // The first three flags are the input, types the kinds of the prompt blocks expected in their
  // order.
  struct Case {
    const char* name;
    bool fresh;
    bool new_context;
    bool images;
    std::vector<std::string> types;
  };
  // All cases have a context text and a screenshot at hand. Continuing sends neither, even to an
  // agent that takes images. A fresh session sends the text but leaves out the picture if the
  // agent cannot take it. A new context on a continuing session sends all three blocks.
  const std::vector<Case> cases = {
      {"continuing, same context", false, false, true, {"text"}},
      {"fresh, agent without images", true, false, false, {"text", "text"}},
      {"new context", false, true, true, {"text", "text", "image"}},
  };
  for (const auto& c : cases) {
    // Each case has its own agent and log, so that a prompt of an earlier case is not read by
    // mistake. The fixture's start() is not used, which leaves slot_ empty.
    TempFolder tmp;
    AgentLaunch launch = scripted_launch(tmp.path() / "log", {{"image", c.images}});
    TurnInput input;
    input.folder = tmp.path();
    input.prompt = "Question";
    input.preamble = "Context";
    input.screenshot = "AAAA";
    input.new_context = c.new_context;
    std::shared_ptr<AgentSession> slot;
    ASSERT_TRUE(start_agent_session(real_spawner(), slot, launch, input).has_value()) << c.name;
    // No asker is needed, since the prompt is plain text and not a script that asks for
    // permission.
    TurnContext context = new_turn_context(turn_, events_.emitter(), launch, nullptr);
    ASSERT_TRUE(prompt_turn(context, *slot, input, c.fresh).has_value()) << c.name;
    kill_agent_process(std::move(slot->connection));

    json prompt;
    for (auto& entry : read_agent_log(tmp.path() / "log")) {
      if (entry["method"] == "session/prompt") prompt = entry["params"];
    }
    EXPECT_EQ(prompt["sessionId"], "s1") << c.name;
    std::vector<std::string> types;
    for (auto& block : prompt["prompt"]) types.push_back(block["type"]);
    EXPECT_EQ(types, c.types) << c.name;
    // The user's question comes first and the context after it, whatever else goes along.
    EXPECT_EQ(prompt["prompt"][0], json({{"text", "Question"}, {"type", "text"}})) << c.name;
    // The first case has one block, so there is no context to compare.
    if (types.size() > 1) {
      EXPECT_EQ(prompt["prompt"][1], json({{"text", "Context"}, {"type", "text"}})) << c.name;
    }
    if (types.size() > 2) {
      EXPECT_EQ(prompt["prompt"][2], json({{"data", "AAAA"}, {"mimeType", "image/jpeg"}, {"type", "image"}})) << c.name;
    }
  }
}

TEST_F(PromptTurn, PermissionRequestsAreAskedOneAtATime) {
  start();
  // The answers must come from another thread, because run() returns only once both questions are
  // settled.
  std::jthread user([&] {
    events_.wait_for("approval-required");
    // The second question comes only after the first was answered.
    const auto names = events_.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "approval-required"), 1);
    answer(0, true);
    answer(1, false);
  });
  // Both requests belong to one step, so the agent does not hold back the second until the first
  // is answered; keeping them apart is up to the turn.
  auto done = run({{{"ask_all", {ask_params({{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}}),
                                 ask_params({{"toolCallId", "t2"}, {"title", "Run make"}, {"kind", "execute"}})}}},
                   tool_call("tool_call_update", "t1", {{"status", "completed"}}),
                   tool_call("tool_call_update", "t2", {{"status", "completed"}})});
  // Joined by hand so that the results are read after the last answer; the destructor would join
  // only at the end of the test.
  user.join();
  ASSERT_TRUE(done.has_value()) << done.error().text;
  // The agent reports each reply as text. A permission request does not start a new paragraph, so
  // the two texts run together.
  EXPECT_EQ(context_.answer, "t1: yest2: no");

  const json first = events_.wait_for("approval-required", 0);
  EXPECT_EQ(first["description"], "Codex wants to: Edit a.txt");
  EXPECT_EQ(first["risk_level"], "medium");
  EXPECT_EQ(events_.wait_for("approval-required", 1)["risk_level"], "high");
  ASSERT_EQ(context_.audit.size(), 2u);
  EXPECT_EQ(context_.audit[0].tool, "Edit a.txt");  // named from the permission's tool call
  EXPECT_EQ(context_.audit[0].approved_by, "user");
  // The user refused t2, yet the agent reports it as completed. The entry is therefore not
  // credited to the user.
  EXPECT_EQ(context_.audit[1].approved_by, "agent");
  EXPECT_EQ(approvals_->size(), 0u);
}

TEST_F(PromptTurn, OwnScreenToolsAreAllowedWithoutAQuestion) {
  const std::string server = "nimbrel_ab12cd34";
  // Has to be set before start(), because the server's description goes along with session/new.
  input_.screen_tools = ScreenTools{
      server, {{"name", server}, {"command", "/bin/true"}, {"args", json::array()}, {"env", json::array()}},
      {"screenshot", "click", "move", "drag", "scroll", "type", "key", "wait", "ask_user"}};
  start();
  EXPECT_EQ(received("session/new").at(0)["mcpServers"].at(0)["name"], server);
  // One answer is enough, and it has index 0 although it belongs to t2: t1 is allowed without
  // raising an event.
  std::jthread user([&] { answer(0, false); });
  // Both names carry the own server's prefix, but delete_all is not in the tool list, so it goes
  // to the user like a foreign tool.
  auto done = run({ask({{"toolCallId", "t1"}, {"name", "mcp__" + server + "__click"}}),
                   ask({{"toolCallId", "t2"}, {"name", "mcp__" + server + "__delete_all"}})});
  user.join();
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ(context_.answer, "t1: yest2: no");
  // The single question stands between the two replies, which shows that t1 was answered before t2
  // was asked about.
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"ai-chunk", "approval-required", "ai-chunk"}));
  // A call allowed without a question is remembered as approved as well.
  EXPECT_TRUE(context_.approved.contains("t1"));
  EXPECT_FALSE(context_.approved.contains("t2"));
}

TEST_F(PromptTurn, CancelAnswersTheOpenQuestionAndEveryLaterOneCancelled) {
  start();
  std::jthread stopper([&] {
    // Waits until the first question is open, so that the cancel has something to withdraw.
    events_.wait_for("approval-required");
    turn_->request_cancel();
  });
  // The second request comes after the cancel. The until_cancel step makes the agent wait for
  // session/cancel before it ends the turn with the stop reason "cancelled".
  auto done = run({ask({{"toolCallId", "t1"}}), ask({{"toolCallId", "t2"}}), {{"until_cancel", true}},
                   {{"stop", "cancelled"}}});
  stopper.join();
  ASSERT_TRUE(done.has_value()) << done.error().text;
  // The stop text is a paragraph of its own at the end of the answer.
  EXPECT_EQ(context_.answer, "t1: cancelledt2: cancelled\n\nStopped.");
  // There is one approval-required for two requests: after a cancel the reply is given without
  // asking. The three chunks are the two replies and the stop text.
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"approval-required", "ai-chunk", "ai-chunk", "ai-chunk"}));
  // The vector has one element, so the cancel must be sent once and not again for the second
  // request.
  EXPECT_EQ(received("session/cancel"), std::vector<json>{json({{"sessionId", "s1"}})});
  EXPECT_EQ(approvals_->size(), 0u);  // the abandoned question was withdrawn
}

TEST_F(PromptTurn, CancelGivenBeforeTheTurnIsSeenAtOnce) {
  start();
  turn_->request_cancel();
  // The agent waits for the cancel before it ends, so a request lost for being early would leave
  // the turn without its normal end.
  auto done = run({{{"until_cancel", true}}, {{"stop", "cancelled"}}});
  ASSERT_TRUE(done.has_value()) << done.error().text;
  // Nothing was said before, so the stop text has no blank line in front.
  EXPECT_EQ(context_.answer, "Stopped.");
}

TEST_F(PromptTurn, AgentThatIgnoresTheCancelIsGivenUp) {
  start();
  // Shortened so that the test does not wait out kAgentStopLimit; it must be set before run()
  // copies it.
  stop_limit_ = 300ms;
  std::jthread stopper([&] {
    // The first chunk proves that the turn is under way, so this is a cancel in the middle and not
    // one given beforehand.
    events_.wait_for("ai-chunk");
    turn_->request_cancel();
  });
  auto done = run({say("Working"), {{"hang", true}}});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), AgentError::message("it did not stop when asked, so it was closed"));
}

TEST_F(PromptTurn, DiscardedTurnShowsNothingAndAsksNothing) {
  start();
  turn_->mark_discarded();
  // No thread stands by to answer, so the permission request must be settled by the turn itself,
  // as cancelled.
  auto done = run({say("hi"), ask({{"toolCallId", "t1"}}),
                   tool_call("tool_call", "t2", {{"title", "Run"}, {"status", "completed"}}), {{"stop", "refusal"}}});
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_TRUE(events_.events().empty());
  // The answer is still put together in full, with the paragraph break and the text for the
  // refusal, although none of it was shown.
  EXPECT_EQ(context_.answer, "hit1: cancelled\n\nThe agent declined this request.");
  EXPECT_EQ(context_.audit.size(), 1u);  // the bookkeeping goes on
  // Errors go through the same check of the turn, so a discarded one stays silent here too.
  emit_agent_error(*turn_, events_.emitter(), launch_, AgentError::message("it stopped unexpectedly"));
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(PromptTurn, TurnFailures) {
  start();
  // The change to default comes first and has to pass: had it ended the turn, the error would name
  // that mode instead of auto.
  auto switched = run({update({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "default"}}),
                       update({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "auto"}})});
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(),
            AgentError::message("it switched to the `auto` mode, which does not ask first, so it was closed."));

  // The exit code 3 does not appear in the message; the turn sees just that the agent is gone.
  auto lost = run({say("partial"), {{"exit", 3}}});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), AgentError::message("it stopped unexpectedly"));
  // Showing the error is a separate step after prompt_turn, and it puts the agent's name in front
  // of the text.
  emit_agent_error(*turn_, events_.emitter(), launch_, lost.error());
  EXPECT_EQ(events_.events().back(), (std::pair<std::string, json>{"ai-error", "Codex problem: it stopped unexpectedly"}));
}

// ---- messages an SDK agent would not send -------------------------------------

struct WireCase {
  // Shown on failure, but it also steers the test: a name containing "cancel" makes the turn start
  // cancelled and the script wait for the notice.
  const char* name;
  std::vector<std::string> lines;  // written after the prompt request was read
  AgentResult<void> outcome;
  std::string answer;
  std::string replies;  // what the turn wrote back after its prompt
};

TEST(PromptTurnWire, MessagesAreJudgedByTheirMembers) {
  // Just the inner members, without braces, so that the same update can be sent once as a
  // notification and once with an id, as a request.
  const std::string other_update =
      R"("method":"session/update","params":{"sessionId":"other","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lost"}}})";
  // In the first case, updates for another session are dropped, but the one with id 9 is a request
  // and gets an error reply. The responses with id "1" and id 2 do not fit the prompt's number 1,
  // so neither refusal ends the turn. The unknown method is refused because it has an id, the
  // unknown notice passes without reply, and the response with id 1 ends the turn. Further on, an
  // error wins over a result beside it, and a permission request without an id is answered with id
  // null.
  const std::vector<WireCase> cases = {
      {"misaddressed messages",
       {"{\"jsonrpc\":\"2.0\"," + other_update + "}", "{\"jsonrpc\":\"2.0\",\"id\":9," + other_update + "}",
        R"({"jsonrpc":"2.0","id":"1","result":{"stopReason":"refusal"}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"refusal"}})",
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"kept"}}}})",
        R"({"jsonrpc":"2.0","id":10,"method":"fs/read_text_file","params":{}})",
        R"({"jsonrpc":"2.0","method":"_unknown/notice","params":{}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"max_tokens"}})"},
       AgentResult<void>{},
       "kept\n\nThe reply was cut off at the model's length limit.",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":9,\"jsonrpc\":\"2.0\"}\n"
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":10,\"jsonrpc\":\"2.0\"}\n"},
      {"result and error", {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":-32603,"message":"boom"}})"},
       std::unexpected(AgentError::rpc("boom", -32603)), "", ""},
      {"no stop reason", {R"({"jsonrpc":"2.0","id":1})"}, AgentResult<void>{}, "", ""},
      {"mode update without a mode",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"current_mode_update"}}})"},
       std::unexpected(AgentError::message("it switched to the `` mode, which does not ask first, so it was closed.")),
       "", ""},
      {"permission without an id, after a cancel",
       {R"({"jsonrpc":"2.0","method":"session/request_permission","params":{"toolCall":{"toolCallId":"t"},"options":[]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})"},
       AgentResult<void>{}, "",
       "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s1\"}}\n"
       "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{\"outcome\":{\"outcome\":\"cancelled\"}}}\n"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    const auto prompt_file = tmp.path() / "prompt";
    const auto rest_file = tmp.path() / "rest";
    // The shell plays the agent: it stores the prompt line, prints the prepared messages and then
    // keeps whatever else arrives. IFS= and -r keep the line as it was sent.
    std::string script = "IFS= read -r l; printf '%s\\n' \"$l\" > '" + prompt_file.string() + "'; ";
    // The last case answers once the cancel notice has arrived.
    const bool after_cancel = std::string(c.name).find("cancel") != std::string::npos;
    // The second line read is the cancel notice. Waiting for it makes sure that the permission
    // request reaches a turn that has already been cancelled.
    if (after_cancel) script += "IFS= read -r l; printf '%s\\n' \"$l\" > '" + rest_file.string() + "'; ";
    // The line stands in single quotes in the script, so a message may not contain one;
    // backslashes pass unchanged through %s.
    for (const auto& line : c.lines) script += "printf '%s\\n' '" + line + "'; ";
    // The cancel notice is already in the file, so cat must append in that case. Reading on until
    // the input closes also keeps the agent alive while the turn replies.
    script += after_cancel ? "cat >> '" + rest_file.string() + "'" : "cat > '" + rest_file.string() + "'";

    // No handshake is made on this connection, which is why the prompt becomes request 1, the id
    // that the prepared responses use.
    auto connection = spawn_acp_adapter(real_spawner().start, "/bin/sh", {"-c", script}, {}, std::nullopt);
    ASSERT_TRUE(connection.has_value());
    // Put together by hand instead of by start_agent_session; "s1" is the session id the messages
    // in the cases refer to.
    AgentSession session{std::move(*connection), "/bin/sh", {}, tmp.path(), std::nullopt, "s1", false};
    auto turn = std::make_shared<AgentTurn>();
    // The cancel is set before the turn starts, but the notice still follows the prompt, which the
    // script reads first.
    if (after_cancel) turn->request_cancel();
    EventLog events;
    AgentLaunch launch = shell_launch("");
    // There is no asker here; the one permission request comes after a cancel and is answered
    // without it.
    TurnContext context = new_turn_context(turn, events.emitter(), launch, nullptr);
    TurnInput input;
    input.prompt = "hi";
    EXPECT_EQ(prompt_turn(context, session, input, false), c.outcome) << c.name;
    EXPECT_EQ(context.answer, c.answer) << c.name;
    kill_agent_process(std::move(session.connection));

    std::ifstream prompt(prompt_file);
    std::string line;
    std::getline(prompt, line);
    // The members are in sorted order because json keeps its keys sorted, so the whole line can be
    // compared as text.
    EXPECT_EQ(line, R"({"id":1,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hi","type":"text"}],"sessionId":"s1"}})")
        << c.name;
    // Read whole and unchanged, because the line end after each reply is part of what is expected.
    std::ifstream rest(rest_file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(rest)), {}), c.replies) << c.name;
  }
}

TEST(PromptTurnWire, SessionWithoutIdSendsNothing) {
  TempFolder tmp;
  const auto file = tmp.path() / "in";
  auto connection = spawn_acp_adapter(real_spawner().start, "/bin/sh", {"-c", "cat > '" + file.string() + "'"}, {},
                                      std::nullopt);
  ASSERT_TRUE(connection.has_value());
  // The second nullopt is the session id, the one thing that differs from a usable session.
  AgentSession session{std::move(*connection), "/bin/sh", {}, tmp.path(), std::nullopt, std::nullopt, false};
  EventLog events;
  TurnContext context = new_turn_context(std::make_shared<AgentTurn>(), events.emitter(), shell_launch(""), nullptr);
  // Even a fresh turn is refused, and with an error of its own instead of a request without a
  // session id.
  EXPECT_EQ(prompt_turn(context, session, TurnInput{}, true),
            AgentResult<void>(std::unexpected(AgentError::message("it has no session"))));
  kill_agent_process(std::move(session.connection));
  // The script copies all its input to this file, so zero bytes mean that the id is checked before
  // anything is written.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// ---- the bookkeeping on its own ------------------------------------------------

TEST(TurnBookkeeping, ParagraphsStatusesAndStopTexts) {
  EventLog events;
  AgentLaunch launch = shell_launch("");
  TurnContext context = new_turn_context(std::make_shared<AgentTurn>(), events.emitter(), launch, nullptr);

  // A break pending before any text adds nothing.
  context.break_pending = true;
  emit_agent_chunk(context, "A");
  EXPECT_EQ(context.answer, "A");

  // Adds the kind that turns the given members into a tool_call update; the parameter is a copy,
  // so it can be changed.
  auto call = [](json members) {
    members["sessionUpdate"] = "tool_call";
    return members;
  };
  // The first update finishes the call at once: two events, one audit entry and a pending
  // paragraph break. The ones after it add no event, and each must still return success, since an
  // odd update is no reason to end the turn.
  ASSERT_TRUE(handle_session_update(context, call({{"toolCallId", "t"}, {"status", "completed"}, {"rawInput", "x"}})));
  ASSERT_TRUE(handle_session_update(context, call({{"toolCallId", "t"}, {"status", "failed"}})));  // ignored
  ASSERT_TRUE(handle_session_update(context, call({{"toolCallId", 5}, {"status", "completed"}})));  // no text id
  ASSERT_TRUE(handle_session_update(context, json{{"sessionUpdate", "plan"}, {"entries", json::array()}}));
  ASSERT_TRUE(handle_session_update(context, json{{"content", {{"text", "no kind"}}}}));
  ASSERT_TRUE(handle_session_update(context, json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}}));
  emit_agent_chunk(context, "B");
  emit_agent_chunk(context, "C");
  // The image chunk before B has no text and does not use up the break. B takes it, so C follows
  // without one.
  EXPECT_EQ(context.answer, "A\n\nBC");
  EXPECT_EQ(events.names(), (std::vector<std::string>{"ai-chunk", "tool-calling", "tool-result", "ai-chunk", "ai-chunk"}));
  ASSERT_EQ(context.audit.size(), 1u);
  // A raw input that is not an object is kept in the audit as it came.
  EXPECT_EQ(context.audit[0].args, "x");
  EXPECT_EQ(context.audit[0].result, "completed");
  EXPECT_EQ(context.tool_records.at("t")["status"], "failed");  // the record still learns

  // nullopt means that nothing is added to the answer. A reason the code does not know is treated
  // like end_turn, so a new one does not put odd text in front of the user.
  const std::vector<std::pair<std::string, std::optional<std::string>>> stops = {
      {"end_turn", std::nullopt},
      {"refusal", "The agent declined this request."},
      {"cancelled", "Stopped."},
      {"max_tokens", "The reply was cut off at the model's length limit."},
      {"max_turn_requests", "The agent reached its step limit."},
      {"something_new", std::nullopt},
  };
  for (const auto& [reason, text] : stops) EXPECT_EQ(stop_reason_text(reason), text) << reason;
}

}  // namespace
}  // namespace nimbrel
