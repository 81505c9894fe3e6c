// Whole agent runs whose calls go through the real tool call step (its check
// of the arguments, the policy, the question to the user) against a scripted
// provider on loopback, natively and with tagged calls. The step's run is
// recorded instead of touching the desktop, and the user says no to every
// question.
#include <mutex>

#include <gtest/gtest.h>

#include "agent/agent_run.h"
#include "agent/tool_call_step.h"
#include "providers/agent_turn_request.h"
#include "run_bench.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;
using testing::StubReply;
using Provider = testing::ScriptedModel;

// Scripts a provider's replies, lets a whole agent run consume them and then compares the requests
// the provider got, the events shown and the tools that reached the step's run function.
// RealStepRun connects the parts: requests leave through send_agent_request, calls go into
// execute_tool_call, and a question is answered with no from inside the event callback. The road
// selects openai with native calls or ollama with tagged ones, and the scripted replies must be
// built for the same road. No call here may run, so the last message of the following request is
// where a refusal becomes visible.
enum class Road { native, tagged };

// One reply that asks for `tool` with `args` on the road.
StubReply call_reply(Road road, const std::string& id, const std::string& tool, const std::string& args) {
  if (road == Road::native) return testing::native_call(id, tool, args);
  // `args` is pasted in as JSON text, so it must be valid JSON by itself. For click_at with
  // {"x":640} the tagged part reads {"tool":"click_at","args":{"x":640}}. The tagged form has no
  // place for an id, so `id` is dropped on this road.
  return testing::ollama_text(R"(<tool_call>{"tool":")" + tool + R"(","args":)" + args + "}</tool_call>");
}

StubReply answer_reply(Road road, const std::string& text) {
  return road == Road::native ? testing::text_reply({text}) : testing::ollama_text(text);
}

// The callbacks set up here capture `this`, so an instance must stay where it was built; the tests
// keep it as a local variable.
struct RealStepRun : testing::RunEvents {
  RealStepRun(const Provider& provider, Road road) {
    query.prompt = "Do it";
    // The provider name decides the road. The base URLs of both providers point at the same
    // scripted server.
    query.config.provider = road == Road::native ? "openai" : "ollama";
    query.config.default_model = "test-model";
    query.config.ollama_base_url = provider.base_url();
    query.config.openai_api_key = "sk-test";
    // A wide list, so that a refusal comes from the check under test and not from a category that
    // is switched off.
    query.config.allowed_tool_categories = {"Screen", "UIControl", "Clipboard", "FileRead",
                                            "FileWrite", "Browser", "Shell"};
    query.config.always_ask_before_ui_control = true;
    request_deps.addresses.openai = provider.base_url();
    deps.emit = [this](std::string_view event, const json& payload) { emit(event, payload); };
    deps.send = [this](std::span<const json> messages, std::span<const json> tools, bool require_tool) {
      return send_agent_request(messages, tools, require_tool, AgentClient{}, query.config, request_deps);
    };
    step.emit = [this](std::string_view event, const json& payload) { emit(event, payload); };
    // The step and emit() share one object, which is how the answer given in emit() reaches the
    // call that asked.
    step.approvals = approvals;
    deps.call_tool = [this](const ToolCall& call, const PermissionContext& context, std::vector<AuditEntry>&) {
      // Each call works on its own copy of the step, so setting `run` leaves the shared one as it
      // is. The copy still points at the same approvals.
      ToolCallStep this_call = step;
      this_call.run = [this](const ToolRunRequest& request) {
        std::lock_guard lock(mutex);
        runs.push_back(request.tool);
        // Reports success, so a call that slipped past the checks would show up in `runs` and in
        // what the model is told.
        return std::string(R"({"ok":true})");
      };
      return execute_tool_call(call.name, call.args, context, this_call);
    };
    deps.add_history = [this](SessionEntry entry, std::uint64_t) { history.push_back(std::move(entry)); };
    deps.now_text = [] { return std::string("2026-12-14T10:00:00Z"); };
    deps.idle_limit = std::chrono::seconds(5);
  }

  void emit(std::string_view event, const json& payload) {
    record(event, payload);
    // The no is given before emit returns, under the call id from the payload, so no test waits
    // for a person. The event was recorded first and is still counted.
    if (event == "approval-required") approvals->answer(payload["call_id"].get<std::string>(), false);
  }

  AgentQuery query;
  AgentRequestDeps request_deps;
  AgentRunDeps deps;
  ToolCallStep step;
  std::shared_ptr<PendingApprovals> approvals = std::make_shared<PendingApprovals>();
  std::mutex mutex;
  std::vector<std::string> runs;
  std::vector<SessionEntry> history;
};

// What the model was told about the call in the request after it: the tool
// message natively, the user message after the tagged call's record.
std::string outcome_message(const json& body) { return body["messages"].back()["content"].get<std::string>(); }

const char* road_name(Road road) { return road == Road::native ? "native" : "tagged"; }

// Both roads get one call without y and one with a y of the wrong type. The string "400" and the
// number 400.0 are both refused, as neither is an integer in JSON, and the model is told the same
// as if y were absent.
TEST(AgentRunRefusals, AMissingOrWronglyTypedArgumentIsNamedToTheModelAndNothingIsAsked) {
  struct Case {
    Road road;
    std::string args;
    std::string told;
  };
  const std::string native_told = "Not run: click_at needs an integer y. Call it again with the arguments it needs.";
  const std::string tagged_told =
      "Tool 'click_at' was not run: click_at needs an integer y. Call it again with the arguments it needs, or answer "
      "the user with what you already know.";
  const Case cases[] = {
      {Road::native, R"({"x":640})", native_told},
      {Road::native, R"({"x":640,"y":"400"})", native_told},
      {Road::tagged, R"({"x":640})", tagged_told},
      {Road::tagged, R"({"x":640,"y":400.0})", tagged_told},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(road_name(c.road)) + " " + c.args);
    Provider provider({call_reply(c.road, "c1", "click_at", c.args), answer_reply(c.road, "Sorry.")});
    RealStepRun run(provider, c.road);
    run_agent(run.query, run.deps);
    EXPECT_TRUE(run.runs.empty());
    EXPECT_EQ(run.count("approval-required"), 0u);
    EXPECT_EQ(run.count("tool-calling"), 0u);
    // The refusal is still shown as a result, although no tool-calling event came before it.
    ASSERT_EQ(run.count("tool-result"), 1u);
    const auto bodies = provider.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(outcome_message(bodies[1]), c.told);
    ASSERT_EQ(run.history.size(), 1u);
    // A call that did not run leaves no record in the history entry; the model's final answer is
    // kept there as usual.
    EXPECT_TRUE(run.history[0].tool_calls.empty());
    EXPECT_EQ(run.history[0].response, "Sorry.");
  }
}

// A call counts as already made only if it ran. These never do, so the second identical request
// goes through the same checks again and gets the same refusal, not the text for repeated calls.
TEST(AgentRunRefusals, ARefusedCallAskedAgainIsRefusedAgain) {
  struct Case {
    std::string why;
    std::string tool;
    std::string args;
    // 1 only where the call gets as far as the user. The policy and the argument check refuse
    // before a question is put. Two calls then give 2 * 1 = 2 questions, or none.
    std::size_t questions;  // per call
  };
  const Case cases[] = {
      {"rejected by the user", "write_file", R"({"path":"/tmp/nimbrel-never/out.txt","content":"x"})", 1},
      {"blocked by the policy", "run_command", R"({"program":"rm","args":["-rf","/tmp/nimbrel-never"]})", 0},
      {"arguments missing", "write_file", R"({"path":"/tmp/nimbrel-never/out.txt"})", 0},
  };
  for (const Road road : {Road::native, Road::tagged}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road_name(road)) + ", " + c.why);
      Provider provider({call_reply(road, "c1", c.tool, c.args), call_reply(road, "c2", c.tool, c.args),
                         answer_reply(road, "It was not done.")});
      RealStepRun run(provider, road);
      run_agent(run.query, run.deps);
      EXPECT_TRUE(run.runs.empty());
      EXPECT_EQ(run.count("approval-required"), 2 * c.questions);
      EXPECT_EQ(run.count("tool-result"), 2u);
      const auto bodies = provider.bodies();
      // One request for each of the two calls, and a third that brings the final answer.
      ASSERT_EQ(bodies.size(), 3u);
      const std::string first = outcome_message(bodies[1]);
      const std::string second = outcome_message(bodies[2]);
      EXPECT_EQ(second, first);
      EXPECT_EQ(second.find("was already called"), std::string::npos) << second;
      // The refusal must name the tool, so the model can tell which call was not done.
      EXPECT_NE(second.find(c.tool), std::string::npos) << second;
      EXPECT_EQ(run.history.at(0).response, "It was not done.");
    }
  }
}

}  // namespace
}  // namespace nimbrel
