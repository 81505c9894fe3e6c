/*
 * Follows single tool calls through execute_tool_call to each of their ends: refused by the
 * policy, run automatically, or put to the user and then approved, rejected or timed out. A
 * Recorder supplies the step's callbacks and keeps the events and runs in order, while the test
 * holds the same PendingApprovals as the step and answers through it. Where the wait itself
 * matters, the call runs on a second thread against a ManualClock, and the test waits for it to
 * sleep before it answers or moves time.
 */
#include "agent/tool_call_step.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kAll = {"Screen", "Clipboard", "FileRead", "FileWrite", "Browser", "Shell", "UIControl"};

// The step's callbacks capture this, so a Recorder must stay in place and outlive each step made
// from it. The mutex guards events and runs, as a call may run on another thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<ToolRunRequest> runs;
  std::function<void(std::string_view, const json&)> on_event;

  ToolCallStep step(std::shared_ptr<PendingApprovals> approvals, Clock* clock = &real_clock()) {
    ToolCallStep s;
    s.emit = [this](std::string_view event, const json& payload) {
      {
        // The lock ends before on_event runs: the event is stored by then, and a hook may call
        // names(), which takes the same non-recursive mutex.
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
      }
      // Runs inside emit, on the emitting thread, so a hook can answer a question before the step
      // starts to wait.
      if (on_event) on_event(event, payload);
    };
    // Emits nothing itself, so the events of a call that runs end at tool-calling.
    s.run = [this](const ToolRunRequest& r) {
      std::lock_guard lock(mutex);
      runs.push_back(r);
      return std::string("{\"ok\":true}");
    };
    s.approvals = std::move(approvals);
    s.clock = clock;
    return s;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
  }
};

PermissionContext context() { return PermissionContext{kAll, {}, "", false, std::nullopt}; }

// Accepts the 8-4-4-4-12 form in lower case: dashes at 8, 13, 18 and 23 put the version digit at
// 14, which must be 4. The length is checked first so that index 14 exists.
bool is_uuid_text(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(ToolCallStep, BlockedCallSendsOnlyItsRefusal) {
  Recorder rec;
  auto approvals = std::make_shared<PendingApprovals>();
  const auto out = execute_tool_call("run_command", json{{"program", "rm"}}, context(), rec.step(approvals));
  EXPECT_FALSE(out.has_value());
  ASSERT_EQ(rec.names(), std::vector<std::string>{"tool-result"});
  const json& payload = rec.events[0].second;
  EXPECT_TRUE(is_uuid_text(payload["call_id"]));
  // The id differs from call to call, so it is taken from the payload; comparing whole objects
  // also fails on an extra key.
  json expected = {{"call_id", payload["call_id"]},
                   {"duration_ms", 0},
                   {"name", "run_command"},
                   {"result", {{"error", "Program 'rm' is blocked for safety."}}},
                   {"success", false}};
  EXPECT_EQ(payload, expected);
  EXPECT_TRUE(rec.runs.empty());
  EXPECT_EQ(approvals->size(), 0u);
}

TEST(ToolCallStep, AllowedCallRunsAutomatically) {
  Recorder rec;
  const json args = json::object();
  const auto out = execute_tool_call("take_screenshot", args, context(), rec.step(std::make_shared<PendingApprovals>()));
  EXPECT_EQ(out, "{\"ok\":true}");
  ASSERT_EQ(rec.names(), std::vector<std::string>{"tool-calling"});
  const json& payload = rec.events[0].second;
  EXPECT_EQ(payload, (json{{"args", args}, {"call_id", payload["call_id"]}, {"name", "take_screenshot"}, {"risk", "safe"}}));
  ASSERT_EQ(rec.runs.size(), 1u);
  // The id ties the run to the event that announced it, so both must carry the same one.
  EXPECT_EQ(rec.runs[0].call_id, payload["call_id"]);
  EXPECT_EQ(rec.runs[0].approved_by, "auto");
  EXPECT_EQ(rec.runs[0].tool, "take_screenshot");
}

TEST(ToolCallStep, AnswerGivenAsSoonAsTheQuestionArrivesCounts) {
  for (const bool allow : {true, false}) {
    Recorder rec;
    auto approvals = std::make_shared<PendingApprovals>();
    rec.on_event = [&](std::string_view event, const json& payload) {
      if (event == "approval-required") {
        // True only if the question is already registered when its event goes out; a step that
        // emitted first would lose this answer.
        EXPECT_TRUE(approvals->answer(payload["call_id"].get<std::string>(), allow));
      }
    };
    const json args{{"text", "hello"}};
    const auto out = execute_tool_call("type_text", args, context(), rec.step(approvals));
    const json& question = rec.events.at(0).second;
    EXPECT_EQ(question, (json{{"args", args},
                              {"call_id", question["call_id"]},
                              {"description", "Type text: \"hello\""},
                              {"risk_level", "medium"},
                              {"tool", "type_text"}}));
    if (allow) {
      EXPECT_EQ(out, "{\"ok\":true}");
      EXPECT_EQ(rec.names(), (std::vector<std::string>{"approval-required", "tool-calling"}));
      // The two events word the risk differently: the question has medium under risk_level, the
      // run's event has review under risk.
      EXPECT_EQ(rec.events[1].second["risk"], "review");
      ASSERT_EQ(rec.runs.size(), 1u);
      EXPECT_EQ(rec.runs[0].approved_by, "user");
      EXPECT_EQ(rec.runs[0].call_id, question["call_id"]);
    } else {
      EXPECT_FALSE(out.has_value());
      EXPECT_EQ(rec.names(), (std::vector<std::string>{"approval-required", "tool-result"}));
      EXPECT_EQ(rec.events[1].second["result"], (json{{"error", "Rejected"}}));
      EXPECT_EQ(rec.events[1].second["duration_ms"], 0);
      EXPECT_TRUE(rec.runs.empty());
    }
    EXPECT_EQ(approvals->size(), 0u);
    // A second answer for the same id finds nothing.
    EXPECT_FALSE(approvals->answer(question["call_id"].get<std::string>(), true));
  }
}

TEST(ToolCallStep, UnansweredQuestionTimesOutAsRejected) {
  Recorder rec;
  ManualClock clock;
  auto approvals = std::make_shared<PendingApprovals>();
  // Starts with a value, so the missing value checked below must come from the call.
  CallOutcome out = "unset";
  std::thread runner([&] { out = execute_tool_call("press_key", json{{"key", "t"}}, context(), rec.step(approvals, &clock)); });
  // The step must be asleep on the clock first; time advanced before that would not count towards
  // its wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(approvals->size(), 1u);
  // After 29 s the question is still open; one second more reaches the limit of 30 s.
  clock.advance(29s);
  EXPECT_EQ(approvals->size(), 1u);
  clock.advance(1s);
  runner.join();
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"approval-required", "tool-result"}));
  EXPECT_EQ(rec.events[1].second["result"]["error"], "Rejected");
  EXPECT_EQ(approvals->size(), 0u);
  // Approving after the time-out changes nothing.
  EXPECT_FALSE(approvals->answer(rec.events[0].second["call_id"].get<std::string>(), true));
  EXPECT_TRUE(rec.runs.empty());
}

TEST(ToolCallStep, ApprovalFromAnotherThreadWhileWaiting) {
  Recorder rec;
  ManualClock clock;
  auto approvals = std::make_shared<PendingApprovals>();
  CallOutcome out;
  std::thread runner([&] {
    out = execute_tool_call("write_file", json{{"path", "/tmp/x"}, {"content", "x"}}, context(), rec.step(approvals, &clock));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The step sleeps only after it has emitted the question, so the event is there to read.
  const std::string id = rec.events.at(0).second["call_id"];
  // The clock stands still in this test, so it is this answer that ends the wait, not the
  // time-out.
  EXPECT_TRUE(approvals->answer(id, true));
  runner.join();
  EXPECT_EQ(out, "{\"ok\":true}");
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"approval-required", "tool-calling"}));
}

TEST(ToolCallStep, EveryCallGetsAFreshId) {
  Recorder rec;
  auto step = rec.step(std::make_shared<PendingApprovals>());
  execute_tool_call("take_screenshot", json::object(), context(), step);
  execute_tool_call("take_screenshot", json::object(), context(), step);
  execute_tool_call("run_command", json{{"program", "del"}}, context(), step);
  // One event a call: two tool-calling and, for the blocked del, a tool-result, which needs an id
  // of its own as well.
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_NE(rec.events[0].second["call_id"], rec.events[1].second["call_id"]);
  EXPECT_NE(rec.events[1].second["call_id"], rec.events[2].second["call_id"]);
  for (const auto& [name, payload] : rec.events) EXPECT_TRUE(is_uuid_text(payload["call_id"]));
}

}  // namespace
}  // namespace nimbrel
