// How a model reply ends decides whether its call runs, on every road: the
// five providers' wire forms (native function calls and tagged calls) served
// by a loopback model, each way a reply can end, a call cut inside its
// arguments or whole. The call goes through the real call step, run step and
// pointer tool on the fake desktop, so the op log shows what was done.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent_run.h"
#include "agent/tool_call_step.h"
#include "agent/tool_run_step.h"
#include "core/app_state.h"
#include "core/user_texts.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "providers/agent_turn_request.h"
#include "run_bench.h"
#include "tools/tool_dispatcher.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;
using testing::RunEvents;
using testing::sse;
using testing::StubReply;
using Model = testing::ScriptedModel;

// compatible sends "data:" records ended by a blank line, anthropic adds an "event:" line before
// the data, and ollama sends one JSON object per line.
enum class Wire { compatible, anthropic, ollama };

// Besides the eight roads of the test, a Road with native set to false is built for the closing
// "Done." reply, because the finish record depends on that flag.
struct Road {
  const char* provider;
  Wire wire;
  bool native;  // the call comes as a native function call, else as a tagged one
};

// The order has no meaning, but the split does: after the first three the reply counts as failed,
// after body_end and finish_record as ended well.
enum class Ending { error_record, broken_body, idle_limit, body_end, finish_record };
enum class CallState { cut, whole };

// Without a default label a compiler can warn when an Ending is added and not named here. The
// return after the switch covers values outside the enum.
const char* ending_name(Ending e) {
  switch (e) {
    case Ending::error_record: return "error record";
    case Ending::broken_body: return "broken body";
    case Ending::idle_limit: return "idle limit";
    case Ending::body_end: return "body end";
    case Ending::finish_record: return "finish record";
  }
  return "";
}

// Each result is a whole record with its terminator, a blank line for the event streams and a line
// feed for ollama, so pieces can be joined in any number.
std::string text_line(Wire wire, const std::string& text) {
  switch (wire) {
    case Wire::compatible:
      return sse({{"content", text}});
    case Wire::anthropic:
      return "event: content_block_delta\ndata: " +
             json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}
                 .dump() +
             "\n\n";
    case Wire::ollama: return json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}.dump() + "\n";
  }
  return {};
}

// The arguments are a slice of JSON text sent as a string, so a slice need not parse by itself.
// The first piece carries name and id, later ones only more text, and index 0 marks them as parts
// of one call. This is the compatible form, so native roads must use that wire.
std::string native_fragment(const std::string& arguments, bool first) {
  json function{{"arguments", arguments}};
  if (first) function["name"] = "click_at";
  json call{{"index", 0}, {"function", function}};
  if (first) call["id"] = "call_1";
  return sse({{"tool_calls", json::array({call})}});
}

// The message is "Overloaded" in all three forms, which lets the test expect one error text for
// every provider.
std::string error_record(Wire wire) {
  switch (wire) {
    case Wire::compatible: return "data: {\"error\":{\"message\":\"Overloaded\"}}\n\n";
    case Wire::anthropic:
      return "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":"
             "\"Overloaded\"}}\n\n";
    case Wire::ollama: return "{\"error\":\"Overloaded\"}\n";
  }
  return {};
}

// In the compatible form the finish reason has to suit the reply: "tool_calls" after a native
// call, "stop" after text, and a tagged call is text. [DONE] follows in either case.
std::string finish_record(const Road& road) {
  switch (road.wire) {
    case Wire::compatible:
      return sse(json::object(), road.native ? "tool_calls" : "stop") + "data: [DONE]\n\n";
    case Wire::anthropic: return "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    case Wire::ollama: return "{\"done\":true}\n";
  }
  return {};
}

// "Clicking." and then click_at at (640, 360), cut before the end of its
// arguments or whole; a tagged call's closing tag never comes.
std::vector<std::string> call_pieces(const Road& road, CallState state) {
  std::vector<std::string> pieces{text_line(road.wire, "Clicking. ")};
  if (road.native) {
    // Cut, the native arguments stay at {"x":640, which is no JSON and has no y. Whole, the second
    // piece makes them {"x":640,"y":360}.
    pieces.push_back(native_fragment("{\"x\":640,", true));
    if (state == CallState::whole) pieces.push_back(native_fragment("\"y\":360}", false));
  } else {
    pieces.push_back(text_line(road.wire, R"(<tool_call>{"tool":"click_at","args":{"x":640,)"));
    // Cut, the tagged call has both numbers and lacks just its two closing braces. Closing them
    // gives the same click as the whole form, so both states expect (640, 360).
    pieces.push_back(text_line(road.wire, state == CallState::whole ? R"("y":360}})" : R"("y":360)"));
  }
  return pieces;
}

// The pieces are taken by value because a record may be appended before they are moved into the
// reply.
StubReply ended(const Road& road, std::vector<std::string> pieces, Ending ending) {
  const HeaderList head{{"Content-Type", road.wire == Wire::ollama ? "application/x-ndjson" : "text/event-stream"}};
  switch (ending) {
    case Ending::error_record: pieces.push_back(error_record(road.wire)); break;
    case Ending::finish_record: pieces.push_back(finish_record(road)); break;
    case Ending::broken_body: return StubReply::chunked(200, head, std::move(pieces), false);
    // The closing step goes first and silence takes its place. The connection then stays open
    // without data until the run's idle limit ends the wait.
    case Ending::idle_limit: {
      StubReply reply = StubReply::streamed(200, head, std::move(pieces));
      reply.steps.pop_back();  // the close
      reply.then_silent();
      return reply;
    }
    // Nothing is added: the stream closes right after the last piece, without a finish record.
    case Ending::body_end: break;
  }
  return StubReply::streamed(200, head, std::move(pieces));
}

// One run wired as the program wires it, on the fake desktop.
struct Desk : RunEvents {
  // The callbacks set here capture this, so a Desk must stay where it was built and outlive the
  // run. They record into one list, which keeps the order of events across the run, the call step
  // and the tool.
  explicit Desk(const Model& model, const Road& road) {
    query.prompt = "Click the button.";
    query.config.provider = road.provider;
    query.config.default_model = "test-model";
    query.config.ollama_base_url = model.base_url();
    query.config.allowed_tool_categories = default_allowed_tool_categories();
    // As the agent command does: the managed service does not ask first.
    query.config.always_ask_before_ui_control = std::string_view(road.provider) != "managed";
    // Every provider address points at the loopback model, so the same script can serve any road.
    request_deps.addresses.openai = request_deps.addresses.groq = request_deps.addresses.anthropic =
        model.base_url();
    request_deps.addresses.service_api = model.base_url() + "/api";
    request_deps.managed_credential = [] { return Result<std::string>("tok"); };

    run_deps.emit = [this](std::string_view event, const json& payload) { record(event, payload); };
    run_deps.execute = [this](std::string_view tool, const json& args) {
      ToolEnv env{desktop, real_clock(), nullptr};
      return execute_tool(env, tool, args);
    };
    // Overlay, focus and audit callbacks do nothing, so they leave no entry in the op log that the
    // test checks for being empty.
    run_deps.hide_overlay = [] {};
    run_deps.show_overlay = [] {};
    run_deps.foreground_window = [this] { return desktop.foreground_window(); };
    run_deps.set_foreground_window = [](WindowId) {};
    run_deps.write_audit = [](const AuditEntry&) {};

    step.emit = [this](std::string_view event, const json& payload) {
      // Recorded before it is answered, so "approval-required" stands in the list ahead of the
      // events the approval releases.
      record(event, payload);
      // The user approves what is asked.
      if (event == "approval-required") approvals->answer(payload["call_id"].get<std::string>(), true);
    };
    step.approvals = approvals;

    deps.emit = [this](std::string_view event, const json& payload) { record(event, payload); };
    deps.send = [this](std::span<const json> messages, std::span<const json> tools, bool require_tool) {
      return send_agent_request(messages, tools, require_tool, AgentClient{}, query.config, request_deps);
    };
    // The step is copied for each call because its run callback refers to this call's records by
    // reference. Stored in the shared step, that reference would dangle once the call returned.
    deps.call_tool = [this](const ToolCall& call, const PermissionContext& context, std::vector<AuditEntry>& records) {
      ToolCallStep this_call = step;
      this_call.run = [&](const ToolRunRequest& request) { return run_tool(request, records, run_deps); };
      return execute_tool_call(call.name, call.args, context, this_call);
    };
    deps.add_history = [this](SessionEntry entry, std::uint64_t) { history.push_back(std::move(entry)); };
    deps.now_text = [] { return std::string("2026-12-14T10:00:00Z"); };
    // Long enough for the gaps between loopback pieces, short enough for the test: 8 roads with 2
    // call states make 16 silent replies, about 5 seconds of waiting.
    deps.idle_limit = std::chrono::milliseconds(300);
  }

  // Declared before the desktop, which is constructed with it: members are initialised in this
  // order.
  OpLog ops;
  FakeDesktop desktop{ops};
  // Shared by the call step and the callback that answers, and the test reads its size to see that
  // no question is left open.
  std::shared_ptr<PendingApprovals> approvals = std::make_shared<PendingApprovals>();
  AgentQuery query;
  AgentRequestDeps request_deps;
  ToolRunDeps run_deps;
  ToolCallStep step;
  AgentRunDeps deps;
  std::vector<SessionEntry> history;
};

// Eight roads, five endings and two call states make 80 runs. The call is carried out in 26 of
// them: 20 tagged (5 roads, 2 good endings, 2 states) and 6 native (3 roads, 2 good endings,
// whole).
TEST(ReplyEndings, ACallRunsOnlyWhenItsReplyEndedWell) {
  const Road roads[] = {
      {"openai", Wire::compatible, true},     {"groq", Wire::compatible, true},
      {"managed", Wire::compatible, true},    {"openai", Wire::compatible, false},
      {"groq", Wire::compatible, false},      {"managed", Wire::compatible, false},
      {"anthropic", Wire::anthropic, false},  {"ollama", Wire::ollama, false},
  };
  const Ending endings[] = {Ending::error_record, Ending::broken_body, Ending::idle_limit, Ending::body_end,
                            Ending::finish_record};
  for (const Road& road : roads) {
    for (Ending ending : endings) {
      for (CallState state : {CallState::cut, CallState::whole}) {
        SCOPED_TRACE(fmt::format("{} {}, {}, call {}", road.provider, road.native ? "native" : "tagged",
                                 ending_name(ending), state == CallState::whole ? "whole" : "cut"));
        const bool ended_well = ending == Ending::body_end || ending == Ending::finish_record;
        // A tagged object left open is closed by the repair once the reply
        // ended well; cut native arguments never run.
        const bool runs = ended_well && (state == CallState::whole || !road.native);
        // Has to agree with always_ask_before_ui_control as Desk sets it, where managed is the one
        // provider that does not ask.
        const bool asks = runs && std::string_view(road.provider) != "managed";

        // The second reply is fetched only after a call has run. It is plain text, so its road is
        // marked as not native and its finish reason becomes "stop".
        Model model({ended(road, call_pieces(road, state), ending),
                     ended(Road{road.provider, road.wire, false}, {text_line(road.wire, "Done.")},
                           Ending::finish_record)});
        Desk desk(model, road);
        run_agent(desk.query, desk.deps);

        // These two come in every run: the text is shown while it streams, before the ending is
        // known.
        std::vector<std::string> expected{"agent-status", "ai-chunk"};
        if (runs) {
          expected.push_back("agent-clear-preamble");
          if (asks) expected.push_back("approval-required");
          for (const char* name : {"tool-calling", "tool-result", "ai-chunk", "ai-done"}) expected.push_back(name);
        } else {
          // A failed reply still ends with "ai-done", after its error.
          for (const char* name : {"ai-error", "ai-done"}) expected.push_back(name);
        }
        EXPECT_EQ(desk.names(), expected);
        EXPECT_EQ(desk.payloads("ai-chunk").front(), "Clicking. ");

        const auto buttons = desk.ops.entries("button");
        if (runs) {
          // ASSERT, because the next check reads element 0.
          ASSERT_EQ(desk.payloads("tool-result").size(), 1u);
          EXPECT_EQ(desk.payloads("tool-result")[0]["result"]["clicked"],
                    (json{{"button", "left"}, {"x", 640}, {"y", 360}}));
          EXPECT_FALSE(buttons.empty());
          EXPECT_EQ(model.requests(), 2u);
          ASSERT_EQ(desk.history.size(), 1u);
          EXPECT_EQ(desk.history[0].response, "Done.");
        } else {
          // The whole log has to be empty, not just its button entries. The streamed message is
          // evaluated only on failure, so front() is not called on an empty list.
          EXPECT_TRUE(desk.ops.entries().empty()) << desk.ops.entries().front().dump();
          EXPECT_EQ(desk.approvals->size(), 0u);
          // The provider's own message is shown when it sent one. The other failures share one
          // fixed text.
          EXPECT_EQ(desk.payloads("ai-error"),
                    std::vector<json>{ending == Ending::error_record ? "Overloaded" : std::string(kReplyCutOffText)});
          // One request means the failed reply was neither asked for again nor followed by a tool
          // result.
          EXPECT_EQ(model.requests(), 1u);
          EXPECT_TRUE(desk.history.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
