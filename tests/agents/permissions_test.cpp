// Permission requests of a coding agent: the own-tool test, the question
// made of a tool call, the reply made of the answer, and asking in the
// overlay (PendingApprovals, 35 s) and in the control bar.
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "agents/permissions.h"
#include "control/agent_questions.h"
#include "control/state.h"
#include "core/app_state.h"
#include "runtime/clock.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using namespace nimbrel::testing;
using nlohmann::json;

// The name goes into both the records and the expected tool names, as in
// "mcp__nimbrel_ab12cd34__click".
const std::string kServer = "nimbrel_ab12cd34";
// The own-tool test compares against this list by exact spelling, so "rm" and "Click" count as
// foreign although the server prefix is right.
const std::vector<std::string> kScreenTools = {"screenshot", "click", "move", "drag", "scroll",
                                               "type",       "key",   "wait", "ask_user"};

TEST(Permissions, OwnScreenToolsAreRecognisedExactly) {
  // Builds the nested _meta form of a tool call. The parameters are json rather than strings so
  // that a case can pass null as the server name.
  auto meta = [](json server_name, json tool_name) {
    return json{{"_meta", {{"claudeCode", {{"mcpServer", {{"name", server_name}}}, {"toolName", tool_name}}}}}};
  };
  const std::string click = "mcp__" + kServer + "__click";
  // Server and tool must both match. A _meta whose claudeCode is plain text gives no server to
  // compare, so the name member decides again and the answer is true. A bare string is no tool
  // call even if its text is the right name.
  const std::vector<std::pair<json, bool>> cases = {
      {meta(kServer, click), true},
      {meta(kServer, "mcp__" + kServer + "__rm"), false},
      {meta("other_server", click), false},
      {meta(nullptr, click), false},
      // The _meta form decides on its own; a matching name does not help it.
      {[&] { json call = meta("other_server", click); call["name"] = click; return call; }(), false},
      {json{{"name", click}}, true},
      {json{{"name", "mcp__" + kServer + "__Click"}}, false},
      {json{{"name", "mcp__other__click"}}, false},
      {json{{"_meta", {{"claudeCode", "text"}}}, {"name", click}}, true},
      {json{{"toolCallId", "t1"}}, false},
      {json("mcp__" + kServer + "__click"), false},
  };
  // The cases have no names, so the dumped call tells which one failed.
  for (const auto& [call, own] : cases) EXPECT_EQ(is_own_mcp_tool(kServer, kScreenTools, call), own) << call.dump();
  // With an empty tool list even the right name is refused: the prefix alone is not enough.
  EXPECT_FALSE(is_own_mcp_tool(kServer, {}, json{{"name", click}}));
}

// The record is the input; the other members are what describe_tool_call must make of it. The args
// are compared as a whole, so an extra entry fails the case too.
struct DescribeCase {
  const char* name;
  json record;
  json args;
  std::string tool;
  std::string description;
  std::string risk;
};

TEST(Permissions, ToolCallsBecomeQuestions) {
  // The change stands in here twice, in rawInput and as a diff, and the path three times. The
  // question should show the texts once, under "change to /w/a.txt", and drop old_string and
  // new_string.
  const json edit = {{"toolCallId", "t1"},
                     {"title", "Edit a.txt"},
                     {"kind", "edit"},
                     {"rawInput", {{"file_path", "/w/a.txt"}, {"old_string", "one"}, {"new_string", "two"}}},
                     {"content", {{{"type", "diff"}, {"path", "/w/a.txt"}, {"oldText", "one"}, {"newText", "two"}}}},
                     {"locations", {{{"path", "/w/a.txt"}}}}};
  // The second location appears nowhere else in the record, so a "files" entry is added. It lists
  // both paths, "/w/a.txt\n/w/b.txt", not just the new one.
  json edit_elsewhere = edit;
  edit_elsewhere["locations"].push_back({{"path", "/w/b.txt"}});
  // The description takes the title if there is one, even an empty one, then the kind, then "use a
  // tool". Execute and delete are rated high, the other kinds here medium, and a kind that is
  // absent or not text becomes "other".
  const std::vector<DescribeCase> cases = {
      {"edit repeats its texts", edit,
       {{"file_path", "/w/a.txt"}, {"change to /w/a.txt", "\nBEFORE:\none\nAFTER:\ntwo"}}, "edit",
       "Codex wants to: Edit a.txt", "medium"},
      {"a location not shown otherwise", edit_elsewhere,
       {{"file_path", "/w/a.txt"}, {"change to /w/a.txt", "\nBEFORE:\none\nAFTER:\ntwo"}, {"files", "/w/a.txt\n/w/b.txt"}},
       "edit", "Codex wants to: Edit a.txt", "medium"},
      {"new file without a path", {{"content", {{{"type", "diff"}, {"newText", "hello"}}}}},
       {{"change to a file", "\nBEFORE:\n(new file)\nAFTER:\nhello"}}, "other", "Codex wants to: use a tool", "medium"},
      {"raw input as text", {{"kind", "execute"}, {"rawInput", "rm -rf build"}},
       {{"input", "rm -rf build"}}, "execute", "Codex wants to: execute", "high"},
      {"later text content wins",
       {{"kind", "delete"}, {"title", ""},
        {"content", {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "first"}}}},
                     {{"type", "content"}, {"content", {{"type", "text"}, {"text", "second"}}}}}}},
       {{"details", "second"}}, "delete", "Codex wants to: ", "high"},
      {"not an object", json("call"), json::object(), "other", "Codex wants to: use a tool", "medium"},
      {"null raw input, kind not text", {{"rawInput", nullptr}, {"kind", 4}, {"title", "Fetch"}},
       json::object(), "other", "Codex wants to: Fetch", "medium"},
  };
  // This is the form of a random (version 4) UUID: the third group starts with 4, the fourth with
  // 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    ApprovalRequest question = describe_tool_call(c.record, "Codex");
    EXPECT_EQ(question.args, c.args) << c.name;
    EXPECT_EQ(question.tool, c.tool) << c.name;
    EXPECT_EQ(question.description, c.description) << c.name;
    EXPECT_EQ(question.risk_level, c.risk) << c.name;
    EXPECT_TRUE(std::regex_match(question.call_id, uuid)) << question.call_id;
    // The question gets an id of its own and does not take over the agent's, here "t1".
    EXPECT_NE(question.call_id, edit.value("toolCallId", ""));
  }
  // Asking about the same record twice gives two ids, so an answer to one question cannot land on
  // the other.
  EXPECT_NE(describe_tool_call(edit, "Codex").call_id, describe_tool_call(edit, "Codex").call_id);
  // Comparing the text rather than the json pins the member order: call_id comes first although
  // args sorts before it. Inside args the keys are sorted, so b and a change places.
  EXPECT_EQ(approval_request_json(ApprovalRequest{"id", "edit", {{"b", 1}, {"a", 2}}, "d", "medium"}).dump(),
            R"({"call_id":"id","tool":"edit","args":{"a":2,"b":1},"description":"d","risk_level":"medium"})");
}

// approved is the toolCallId that the reply reports as allowed; nullopt means that no call is to
// be remembered.
struct AnswerCase {
  const char* name;
  json params;
  bool allow;
  json result;
  std::optional<std::string> approved;
};

TEST(Permissions, AnswersPickTheOnceOptions) {
  // The always option stands between the two once options, so picking by position instead of kind
  // would show up.
  const json once = {{{"optionId", "yes"}, {"kind", "allow_once"}}, {{"optionId", "always"}, {"kind", "allow_always"}},
                     {{"optionId", "no"}, {"kind", "reject_once"}}};
  const json always_only = {{{"optionId", "always"}, {"kind", "allow_always"}},
                            {{"optionId", "never"}, {"kind", "reject_always"}}};
  const json call = {{"toolCallId", "t1"}};
  auto selected = [](const char* id) { return json{{"outcome", {{"optionId", id}, {"outcome", "selected"}}}}; };
  // A yes to one call is not turned into a lasting permission: with just always kinds on offer the
  // reply is cancelled. The first option of the right kind decides, so if it lacks an id, the
  // later "y" is not tried. A call without an id can still be allowed, but there is nothing to
  // report in approved_call.
  const std::vector<AnswerCase> cases = {
      {"allowed", {{"toolCall", call}, {"options", once}}, true, selected("yes"), "t1"},
      {"refused", {{"toolCall", call}, {"options", once}}, false, selected("no"), std::nullopt},
      {"only always kinds, yes", {{"toolCall", call}, {"options", always_only}}, true, cancelled_outcome(), std::nullopt},
      {"only always kinds, no", {{"toolCall", call}, {"options", always_only}}, false, cancelled_outcome(), std::nullopt},
      {"first match has no id", {{"toolCall", call}, {"options", {{{"kind", "allow_once"}}, {{"optionId", "y"}, {"kind", "allow_once"}}}}},
       true, cancelled_outcome(), std::nullopt},
      {"allowed without a call id", {{"toolCall", {{"title", "x"}}}, {"options", once}}, true, selected("yes"), std::nullopt},
      {"options not a list", {{"toolCall", call}, {"options", "yes"}}, true, cancelled_outcome(), std::nullopt},
  };
  for (const auto& c : cases) {
    PermissionReply reply = answer_permission(c.params, c.allow);
    EXPECT_EQ(reply.result, c.result) << c.name;
    EXPECT_EQ(reply.approved_call, c.approved) << c.name;
  }
  // The cases above use cancelled_outcome() as their own expectation, so its actual text has to be
  // checked separately.
  EXPECT_EQ(cancelled_outcome().dump(), R"({"outcome":{"outcome":"cancelled"}})");
}

// An overlay question answered (or not) from another thread.
class OverlayQuestion : public ::testing::Test {
 protected:
  // The question is made before the thread starts, so the test can read its call_id without racing
  // the waiter. A second call replaces question_, so the first answer must have been collected by
  // then. The future waits in its destructor, so a test has to bring its question to an end. The
  // default token can never be stopped.
  std::future<bool> ask(std::stop_token token = {}) {
    question_ = describe_tool_call(json{{"kind", "execute"}, {"rawInput", "make"}}, "Codex");
    return std::async(std::launch::async, [this, token] {
      return await_agent_permission(events_.emitter(), approvals_, question_, token, clock_);
    });
  }

  // The waiting thread uses these members through this, so they must outlive the future, which is
  // a local of the test.
  ManualClock clock_;
  PendingApprovals approvals_;
  EventLog events_;
  ApprovalRequest question_;
};

TEST_F(OverlayQuestion, ApproveAndRejectReachTheWaiter) {
  for (bool allow : {true, false}) {
    auto answer = ask();
    // The log keeps earlier events, so the second round waits for index 1; index 0 would return
    // the first round's question at once.
    const json shown = events_.wait_for("approval-required", allow ? 0 : 1);
    // The conversion to json leaves the member order out of the comparison.
    EXPECT_EQ(shown, json(approval_request_json(question_)));
    EXPECT_TRUE(approvals_.answer(question_.call_id, allow));
    // get() returns after the waiter has finished, so the next check sees the question already
    // removed.
    EXPECT_EQ(answer.get(), allow);
    EXPECT_FALSE(approvals_.pending(question_.call_id));
    // A late answer finds nobody.
    EXPECT_FALSE(approvals_.answer(question_.call_id, true));
  }
}

TEST_F(OverlayQuestion, UnansweredQuestionIsNoAfterThirtyFiveSeconds) {
  auto answer = ask();
  events_.wait_for("approval-required");
  // The waiter must be asleep before the clock moves; time advanced earlier would not count
  // towards its 35 s.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // After 34 s the question is still open, and one more second makes up the 35.
  clock_.advance(34s);
  EXPECT_TRUE(approvals_.pending(question_.call_id));
  clock_.advance(1s);
  EXPECT_FALSE(answer.get());
  EXPECT_FALSE(approvals_.pending(question_.call_id));
  EXPECT_EQ(approvals_.size(), 0u);
}

TEST_F(OverlayQuestion, AbandonedQuestionIsNoAndWithdrawn) {
  std::stop_source stop;
  auto answer = ask(stop.get_token());
  // Stopping after the event makes sure that the question is open by then. The clock is not moved,
  // so the no can come from the stop alone.
  events_.wait_for("approval-required");
  stop.request_stop();
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(approvals_.size(), 0u);
}

// A control run's question, asked on a run that is paused at first.
class ControlQuestion : public ::testing::Test {
 protected:
  // A pause needs a running run, hence the order. Each test therefore starts with ask() on a
  // paused run and has to resume it to see the question.
  void SetUp() override {
    hub_ = new_control_status(0, clock_);
    ASSERT_TRUE(begin_control_run(*hub_));
    ASSERT_TRUE(pause_control_run(*hub_, "Paused"));
  }

  // The thread gets its own copy, as the local question is gone when ask() returns. The args are
  // given out of order, to show that the detail text sorts them.
  std::future<bool> ask() {
    ApprovalRequest question{"id", "execute", {{"count", 3}, {"command", "make all"}}, "Codex wants to: Run make",
                             "high"};
    return std::async(std::launch::async, [this, question] { return ask_control_permission(*hub_, question); });
  }

  // Resumes the run and waits until the question is shown.
  ControlQuestion& resume_until_asked() {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(resume_control_run(*hub_));
    EXPECT_TRUE(clock_.wait_for_sleepers(1));  // the 700 ms after resuming
    // One second is more than the 700 ms, so the sleeper wakes and the question can appear.
    clock_.advance(1s);
    auto status = hub_->subscribe();
    auto asked = status.wait_until([](const ControlStatus& s) { return s.phase == ControlPhase::asking; });
    EXPECT_TRUE(asked.has_value());
    return *this;
  }

  ManualClock clock_;
  std::shared_ptr<ControlHub> hub_;
};

TEST_F(ControlQuestion, ShownAfterThePauseAndAllowed) {
  auto answer = ask();
  EXPECT_FALSE(hub_->snapshot().question.has_value());  // nothing shown while paused
  resume_until_asked();
  const auto question = hub_->snapshot().question;
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->title, "Codex wants to: Run make");
  // The args become one "name: value" line each, sorted by name and with strings unquoted.
  EXPECT_EQ(question->detail, "command: make all\ncount: 3");
  // The answer goes by the id the hub shows, not by the "id" of the request.
  EXPECT_TRUE(answer_question(*hub_, question->id, true, false));
  EXPECT_TRUE(answer.get());
}

TEST_F(ControlQuestion, RunStoppedWhileAskingIsNo) {
  auto answer = ask();
  resume_until_asked();
  // Ending the run has to release the waiter by itself, since the clock stands still from here on.
  ASSERT_TRUE(end_control_run(*hub_, ControlPhase::stopped, "Stopped."));
  EXPECT_FALSE(answer.get());
}

TEST_F(ControlQuestion, UnansweredForTwoMinutesIsNo) {
  auto answer = ask();
  resume_until_asked();
  // The 700 ms sleeper is done by now; this waits for the question's own time limit to start, so
  // that the 120 s count in full.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(120s);
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace nimbrel
