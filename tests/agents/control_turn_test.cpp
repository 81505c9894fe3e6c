// The agent turn of a control run against the scripted SDK agent: events
// reach the overlay only through the run's sink, the run's own screen tools
// run without a question, other tools are asked in the control bar, and a
// stop, a newer turn or a failing agent end the turn as the run expects.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "process_group.h"
#include "app_bench.h"
#include "agents/control_turn.h"
#include "agents/manager.h"
#include "control/agent_questions.h"
#include "control/state.h"
#include "core/app.h"
#include "core/event_sink.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using namespace nimbrel::testing;
using nlohmann::json;

constexpr const char* kServer = "nimbrel_ab12cd34";
const std::vector<std::string> kOwnTools = {"screenshot", "click", "move", "drag", "scroll",
                                            "type",       "key",   "wait", "ask_user"};
const json kRunMake = {{"toolCallId", "t1"}, {"title", "Run make"}, {"kind", "execute"}, {"rawInput", {{"command", "make"}}}};

// A running control run (past its settle time), its sink on a fake shell, and
// the run's own agent manager.
class ControlTurn : public AppBench {
 protected:
  ControlTurn() : AppBench(1) {}
  void SetUp() override {
    ASSERT_TRUE(begin_control_run(*hub_));
    clock_.advance(1s);
  }
  void TearDown() override { stop_agent_session(manager_); }

  // Runs the run's turn on a thread of its own; the agent's prompt is `steps`.
  std::future<std::optional<AgentReply>> forward(json steps, json config = json::object()) {
    launch_ = scripted_launch(tmp_.path() / "log", std::move(config));
    const TurnInput input = control_turn_input(tmp_.path(), script(std::move(steps)), "Screen: Mail", kServer,
                                               entry_, kOwnTools);
    return std::async(std::launch::async, [this, input] {
      return forward_agent_reply(real_spawner(), manager_, sink_, launch_, input, control_permission_asker(sink_.hub()),
                                 audit_writer());
    });
  }

  // Records what the turn audits, as it audits it.
  AuditWriter audit_writer() {
    return [this](const AuditEntry& entry) {
      std::lock_guard lock(audit_mutex_);
      audited_.push_back(entry.tool + " " + entry.result);
    };
  }
  std::vector<std::string> audited() {
    std::lock_guard lock(audit_mutex_);
    return audited_;
  }

  std::vector<json> received(const std::string& method) const {
    return params_of(read_agent_log(tmp_.path() / "log"), method);
  }

  ControlStatus wait_for_question() {
    auto status = hub_->subscribe();
    auto asked = status.wait_until([](const ControlStatus& s) { return s.question.has_value(); });
    EXPECT_TRUE(asked.has_value());
    return asked ? *asked : ControlStatus{};
  }

  std::shared_ptr<ControlHub> hub_ = new_control_status(0, clock_);
  EventSink sink_{app_, kServer, hub_};
  AgentManager manager_;
  AgentLaunch launch_;
  std::mutex audit_mutex_;
  std::vector<std::string> audited_;
  const json entry_ = {{"name", kServer}, {"command", "/opt/nimbrel"}, {"args", {"--screen-tools", "4100"}},
                       {"env", {{{"name", "NIMBREL_SCREEN_TOKEN"}, {"value", "tok"}}}}};
};

TEST_F(ControlTurn, OwnScreenToolsRunWithoutAQuestionAndEventsGoThroughTheSink) {
  const std::string click = std::string("mcp__") + kServer + "__click";
  auto reply = forward({say("Looking"),
                        tool_call("tool_call", "c1", {{"title", click}, {"status", "pending"}, {"rawInput", {{"x", 4}}}}),
                        ask({{"toolCallId", "c1"}, {"name", click}}),
                        tool_call("tool_call_update", "c1", {{"status", "completed"}}),
                        say(" Done.")},
                       {{"image", true}})
                   .get();

  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first, "Looking\n\nc1: yes Done.");
  ASSERT_EQ(reply->second.size(), 1u);
  EXPECT_EQ(reply->second[0].tool, click);
  EXPECT_EQ(reply->second[0].args, json({{"x", 4}}));
  EXPECT_EQ(reply->second[0].result, "completed");
  EXPECT_EQ(reply->second[0].approved_by, "user");

  // The sink renamed the tool, held the text back and sent it once at the end.
  const auto shown = shown_.events();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].first, "tool-calling");
  EXPECT_EQ(shown[0].second["name"], "click");
  EXPECT_EQ(shown[1].first, "tool-result");
  EXPECT_EQ(shown[1].second["success"], true);
  EXPECT_EQ(shown[2], std::pair(std::string("ai-chunk"), json("c1: yes Done.")));
  EXPECT_EQ(shown[3], std::pair(std::string("ai-done"), json(nullptr)));
  EXPECT_EQ(hub_->snapshot().question_counter, 0u);

  // A new session with the run's server, the context sent, never an image.
  const auto opened = received("session/new");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["mcpServers"], json::array({entry_}));
  EXPECT_EQ(opened[0]["cwd"], tmp_.path().string());
  const auto prompt = received("session/prompt").at(0)["prompt"];
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[1], json({{"text", "Screen: Mail"}, {"type", "text"}}));
}

TEST_F(ControlTurn, ReusedAgentGetsANewSessionAndNoRestartNotice) {
  ASSERT_TRUE(forward({say("one")}).get().has_value());
  auto second = forward({say("two")}).get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, "two");

  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_EQ(received("session/new").size(), 2u);
  const auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["sessionId"], "s2");
  EXPECT_EQ(prompts[1]["prompt"].size(), 2u);
}

TEST_F(ControlTurn, OtherToolsAreAskedInTheControlBar) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    auto reply = forward({ask(kRunMake)});
    const ControlStatus asking = wait_for_question();
    ASSERT_TRUE(asking.question.has_value());
    EXPECT_EQ(asking.question->title, "Codex wants to: Run make");
    EXPECT_EQ(asking.question->detail, "command: make");
    ASSERT_TRUE(answer_question(*hub_, asking.question->id, allow, false));

    auto done = reply.get();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->first, allow ? "t1: yes" : "t1: no");
    clock_.advance(1s);  // past the settle time after the answer
  }
  for (const auto& name : shown_.names()) EXPECT_NE(name, "approval-required");
}

TEST_F(ControlTurn, StoppingTheRunCancelsTheTurnAndItsOpenQuestion) {
  auto reply = forward({tool_call("tool_call", "t1", {{"title", "Run make"}, {"status", "pending"}}), ask(kRunMake),
                        {{"until_cancel", true}}, {{"stop", "cancelled"}}});
  wait_for_question();
  // What the run does when it is stopped.
  sink_.set_override("Stopped.");
  cancel_agent_turn(manager_, false);

  auto done = reply.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->first, "t1: cancelled\n\nStopped.");
  EXPECT_EQ(received("session/cancel").size(), 1u);
  EXPECT_FALSE(hub_->snapshot().question.has_value());
  EXPECT_EQ(shown_.names(), (std::vector<std::string>{"tool-calling", "tool-result", "ai-chunk", "ai-done"}));
  EXPECT_EQ(shown_.events()[1].second["success"], false);
  EXPECT_EQ(shown_.events()[2].second, "Stopped.");
}

TEST_F(ControlTurn, QuittingEndsAnAgentThatIgnoresTheCancelWithItsWholeTreeAtOnce) {
  // What the program's exit does with each agent manager. The turn's wait
  // for the cancel would end only by its time limit (real time, never
  // reached here) with "it did not stop when asked": the quit must not wait
  // for it, nor for the grace of an agent that outlives its input; the turn
  // ends on the agent's end, and nothing of the agent's tree is left.
  // The stand-in agent (tests/support/stubborn_agent.py) never answers
  // session/cancel, never ends on its own and leaves a helper in its group
  // and a descendant in a session of its own holding its output pipe.
  launch_ = shell_launch("");
  launch_.program = "python3";
  launch_.args = {std::filesystem::absolute("tests/support/stubborn_agent.py").string(), tmp_.path().string()};
  const TurnInput input =
      control_turn_input(tmp_.path(), "hello", "Screen: Mail", kServer, entry_, kOwnTools);
  auto reply = std::async(std::launch::async, [this, input] {
    return forward_agent_reply(real_spawner(), manager_, sink_, launch_, input, control_permission_asker(sink_.hub()),
                               audit_writer());
  });
  wait_for_file(tmp_.path() / "prompted");
  std::vector<int> tree;
  {
    std::ifstream pids(tmp_.path() / "agent");
    for (int pid = 0; pids >> pid;) tree.push_back(pid);
  }
  ASSERT_EQ(tree.size(), 3u);

  stop_agent_session_now(manager_);
  EXPECT_EQ(*manager_.agent_session.lock(), nullptr);
  for (const int pid : tree) {
    const bool left = testing::runs_after_kill(pid);
    EXPECT_FALSE(left) << "process " << pid << " of the agent's tree outlived the quit";
    if (left) ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(reply.get().has_value());
  for (const auto& [name, payload] : shown_.events()) {
    EXPECT_EQ(payload.dump().find("did not stop when asked"), std::string::npos) << name << " " << payload.dump();
  }
}

TEST_F(ControlTurn, ANewerTurnDiscardsTheRunsTurnAndKeepsTheAgent) {
  auto reply = forward({tool_call("tool_call", "t1", {{"title", "Look"}, {"status", "pending"}}),
                        {{"until_cancel", true}}, say("late"), {{"stop", "cancelled"}}});
  shown_.wait_for("tool-calling");
  auto newer = begin_agent_turn(manager_);

  EXPECT_FALSE(reply.get().has_value());
  EXPECT_EQ(shown_.names(), std::vector<std::string>{"tool-calling"});
  EXPECT_NE(*manager_.agent_session.lock(), nullptr);
}

TEST_F(ControlTurn, FailuresReachTheSinkAsOneError) {
  struct Case {
    const char* name;
    json config;
    json steps;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"agent exits during the run", json::object(),
       {tool_call("tool_call", "t1", {{"title", "Look"}, {"status", "pending"}}), {{"exit", 3}}},
       "Codex problem: it stopped unexpectedly"},
      {"session refused", {{"refuse", {"session/new"}}}, {say("never")}, "Codex reported a problem. refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.clear_events();
    EventSink sink(app_, kServer, hub_);
    AgentManager manager;
    const AgentLaunch launch = scripted_launch(tmp_.path() / "log", c.config);
    const TurnInput input = control_turn_input(tmp_.path(), script(c.steps), std::nullopt, kServer, entry_, kOwnTools);

    EXPECT_FALSE(forward_agent_reply(real_spawner(), manager, sink, launch, input, control_permission_asker(hub_),
                                     audit_writer())
                     .has_value());
    EXPECT_TRUE(sink.errored());
    EXPECT_EQ(*manager.agent_session.lock(), nullptr);
    std::vector<std::string> errors;
    for (const auto& e : shell_.events()) {
      EXPECT_NE(e.name, "ai-done");
      if (e.name == "ai-error") errors.push_back(e.payload.get<std::string>());
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.sentence});
  }
}

// A call the agent ran is audited when it finishes, once, whether the turn
// then ends normally, fails or is discarded.
TEST_F(ControlTurn, FinishedCallsAreAuditedAsTheyFinish) {
  const json look = tool_call("tool_call", "t1", {{"title", "Look"}, {"status", "pending"}});
  const json looked = tool_call("tool_call_update", "t1", {{"status", "completed"}});
  const json edit = tool_call("tool_call", "t2", {{"title", "Edit"}, {"status", "failed"}});

  // Two calls and a normal end: one line each, and the same two in the reply.
  auto normal = forward({look, looked, edit, say("done")}).get();
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(audited(), (std::vector<std::string>{"Look completed", "Edit failed"}));
  ASSERT_EQ(normal->second.size(), 2u);
  EXPECT_EQ(normal->second[1].tool, "Edit");

  // The agent exits after its call finished: the turn fails, the call stays audited.
  audited_.clear();
  EXPECT_FALSE(forward({look, looked, {{"exit", 3}}}).get().has_value());
  EXPECT_EQ(audited(), std::vector<std::string>{"Look completed"});

  // A newer turn discards this one after its call finished.
  audited_.clear();
  const auto names = shown_.names();
  const auto results_before = static_cast<std::size_t>(std::count(names.begin(), names.end(), "tool-result"));
  auto reply = forward({look, looked, {{"until_cancel", true}}, {{"stop", "cancelled"}}});
  shown_.wait_for("tool-result", results_before);
  auto newer = begin_agent_turn(manager_);
  EXPECT_FALSE(reply.get().has_value());
  EXPECT_EQ(audited(), std::vector<std::string>{"Look completed"});
}

}  // namespace
}  // namespace nimbrel
