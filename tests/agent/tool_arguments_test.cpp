// The check of every call's arguments against the tool's declared parameters,
// as the agent's tool call step makes it in front of the policy, the approval
// and the real tool run step on the fake desktop: a required argument that is
// missing or of the wrong type is named to the model, and nothing is asked,
// run, recorded or audited.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tool_call_step.h"
#include "agent/tool_catalogue.h"
#include "agent/tool_run_step.h"
#include "base/call_arguments.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "tools/tool_dispatcher.h"

namespace nimbrel {
namespace {

using nlohmann::json;

const std::vector<std::string> kAll = {"Screen", "Clipboard", "FileRead", "FileWrite", "Browser", "Shell", "UIControl"};

// One tool: arguments that satisfy it, and what each required argument is
// called for when it is missing or of the wrong type.
struct ToolRow {
  std::string tool;
  json complete;
  std::vector<std::pair<std::string, std::string>> required;  // name, "a string" / "an integer"
};

const std::vector<ToolRow>& twenty_tools() {
  static const std::vector<ToolRow> rows = {
      {"take_screenshot", json::object(), {}},
      {"get_cursor_position", json::object(), {}},
      {"get_active_window", json::object(), {}},
      {"get_selected_text", json::object(), {}},
      {"copy_to_clipboard", {{"text", "hi"}}, {{"text", "a string"}}},
      {"read_clipboard", json::object(), {}},
      {"read_file", {{"path", "/tmp/notes.txt"}}, {{"path", "a string"}}},
      {"list_dir", {{"path", "/tmp"}}, {{"path", "a string"}}},
      {"write_file", {{"path", "/tmp/out.txt"}, {"content", "x"}}, {{"path", "a string"}, {"content", "a string"}}},
      {"create_dir", {{"path", "/tmp/new"}}, {{"path", "a string"}}},
      {"run_command", {{"program", "ls"}}, {{"program", "a string"}}},
      {"open_url", {{"url", "https://example.com"}}, {{"url", "a string"}}},
      {"open_path", {{"path", "/tmp"}}, {{"path", "a string"}}},
      {"click_at", {{"x", 640}, {"y", 400}}, {{"x", "an integer"}, {"y", "an integer"}}},
      {"drag_mouse",
       {{"from_x", 1}, {"from_y", 2}, {"to_x", 3}, {"to_y", 4}},
       {{"from_x", "an integer"}, {"from_y", "an integer"}, {"to_x", "an integer"}, {"to_y", "an integer"}}},
      {"type_text", {{"text", "hello"}}, {{"text", "a string"}}},
      {"press_key", {{"key", "t"}, {"modifiers", {"ctrl"}}}, {{"key", "a string"}}},
      {"scroll", {{"direction", "down"}}, {{"direction", "a string"}}},
      {"focus_window", {{"title", "Notes"}}, {{"title", "a string"}}},
      {"insert_at_cursor", {{"text", "hello"}}, {{"text", "a string"}}},
  };
  return rows;
}

// Values of the wrong type for a parameter of the given kind; 512.0 and the
// digits "5" are what a lenient reader would have turned into 0.
std::vector<json> wrong_values(const std::string& kind) {
  if (kind == "an integer") return {json("5"), json(512.0), json(18446744073709551615ull), json(nullptr)};
  return {json(42), json(nullptr), json::array({"x"}), json(true)};
}

// The agent's step with the real run step and dispatcher on a fake desktop.
struct Road {
  Road() {
    run_deps.execute = [this](std::string_view tool, const json& args) { return execute_tool(env, tool, args); };
    run_deps.emit = [this](std::string_view event, const json& payload) { emit(event, payload); };
    run_deps.hide_overlay = [this] { log.record("test.hide_overlay"); };
    run_deps.show_overlay = [this] { log.record("test.show_overlay"); };
    run_deps.foreground_window = [] { return std::optional<WindowId>(); };
    run_deps.set_foreground_window = [](WindowId) {};
    run_deps.write_audit = [this](const AuditEntry&) { ++audit_lines; };
    step.emit = [this](std::string_view event, const json& payload) { emit(event, payload); };
    step.run = [this](const ToolRunRequest& request) { return run_tool(request, records, run_deps); };
    step.approvals = approvals;
  }
  void emit(std::string_view event, const json& payload) {
    events.emplace_back(std::string(event), payload);
    // The user says no to every question, so a call that gets as far as
    // the question does nothing either.
    if (event == "approval-required") approvals->answer(payload["call_id"].get<std::string>(), false);
  }
  CallOutcome call(const std::string& tool, const json& args) {
    PermissionContext context{kAll, {}, "", true, std::nullopt};
    return execute_tool_call(tool, args, context, step);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
  }

  OpLog log;
  FakeDesktop desktop{log};
  ToolEnv env{desktop, real_clock(), nullptr};
  std::shared_ptr<PendingApprovals> approvals = std::make_shared<PendingApprovals>();
  ToolRunDeps run_deps;
  ToolCallStep step;
  std::vector<AuditEntry> records;
  int audit_lines = 0;
  std::vector<std::pair<std::string, json>> events;
};

TEST(ToolArguments, TheTableCoversEveryToolAndItsDeclaredRequiredArguments) {
  std::set<std::string> dispatched;
  for (const auto& entry : tool_table()) dispatched.insert(std::string(entry.name));
  std::set<std::string> listed;
  for (const auto& row : twenty_tools()) {
    listed.insert(row.tool);
    const json parameters = tool_parameters(row.tool);
    ASSERT_TRUE(parameters.is_object()) << row.tool;
    const auto declared = parameters.at("required").get<std::vector<std::string>>();
    std::vector<std::string> expected;
    for (const auto& [name, kind] : row.required) expected.push_back(name);
    EXPECT_EQ(declared, expected) << row.tool;
  }
  EXPECT_EQ(listed, dispatched);
  EXPECT_TRUE(tool_parameters("Click_at").is_null());
}

TEST(ToolArguments, AMissingOrWronglyTypedRequiredArgumentIsNamedAndNothingHappens) {
  for (const auto& row : twenty_tools()) {
    for (const auto& [name, kind] : row.required) {
      std::vector<json> faulty;
      json missing = row.complete;
      missing.erase(name);
      faulty.push_back(missing);
      for (const json& value : wrong_values(kind)) {
        json wrong = row.complete;
        wrong[name] = value;
        faulty.push_back(wrong);
      }
      const std::string sentence = row.tool + " needs " + kind + " " + name;
      for (const json& args : faulty) {
        SCOPED_TRACE(row.tool + " " + args.dump());
        Road road;
        const CallOutcome out = road.call(row.tool, args);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().arguments, sentence);
        ASSERT_EQ(road.names(), std::vector<std::string>{"tool-result"});
        const json& payload = road.events[0].second;
        EXPECT_EQ(payload["result"], (json{{"error", sentence}}));
        EXPECT_EQ(payload["success"], false);
        EXPECT_EQ(payload["name"], row.tool);
        EXPECT_TRUE(road.log.entries().empty()) << json(road.log.entries()).dump();
        EXPECT_TRUE(road.records.empty());
        EXPECT_EQ(road.audit_lines, 0);
        EXPECT_EQ(road.approvals->size(), 0u);
      }
    }
  }
}

TEST(ToolArguments, AnOptionalArgumentThatDoesNotFitIsNamedAndNothingHappens) {
  // "apend" would otherwise be read as the default, overwriting the file.
  const std::pair<std::string, json> calls[] = {
      {"write_file", {{"path", "/tmp/out.txt"}, {"content", "x"}, {"mode", "apend"}}},
      {"click_at", {{"x", 640}, {"y", 400}, {"button", "Right"}}},
      {"run_command", {{"program", "rm"}, {"args", "-rf /tmp/x"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    Road road;
    const CallOutcome out = road.call(tool, args);
    ASSERT_FALSE(out.has_value());
    ASSERT_TRUE(out.error().arguments.has_value());
    EXPECT_EQ(road.names(), std::vector<std::string>{"tool-result"});
    EXPECT_TRUE(road.log.entries().empty());
    EXPECT_EQ(road.approvals->size(), 0u);
    EXPECT_TRUE(road.records.empty());
  }
}

TEST(ToolArguments, CompleteArgumentsGoOnToThePolicy) {
  // The same calls with every required argument go past the check: they are
  // put to the user (who says no) or run. The runs here are the harmless ones.
  for (const auto& row : twenty_tools()) {
    SCOPED_TRACE(row.tool);
    Road road;
    bool ran = false;
    road.step.run = [&](const ToolRunRequest&) {
      ran = true;
      return std::string("{}");
    };
    const CallOutcome out = road.call(row.tool, row.complete);
    const auto names = road.names();
    ASSERT_FALSE(names.empty());
    if (names.front() == "tool-result") {
      // Blocked by the policy: its own reason, not an argument's.
      EXPECT_FALSE(out.has_value());
      EXPECT_EQ(out.error().arguments, std::nullopt);
      EXPECT_EQ(road.events[0].second["result"]["error"].get<std::string>().find(" needs "), std::string::npos);
    } else {
      EXPECT_TRUE(names.front() == "approval-required" || (names.front() == "tool-calling" && ran)) << names.front();
    }
  }
}

TEST(ToolArguments, ArgumentsThatAreNoObjectLackTheFirstRequiredOne) {
  struct Case {
    std::string tool;
    json args;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {"click_at", nullptr, "click_at needs an integer x"},
      {"click_at", json::array({640, 400}), "click_at needs an integer x"},
      {"write_file", "text", "write_file needs a string path"},
      {"take_screenshot", nullptr, std::nullopt},
      {"get_active_window", json::array(), std::nullopt},
      {"scroll", {{"direction", "sideways"}}, "scroll needs direction to be up, down, left or right"},
      {"scroll", {{"direction", "Down"}}, "scroll needs direction to be up, down, left or right"},
      // An optional argument may be left out or sent as null, but one that is
      // given must fit: none silently becomes the tool's default.
      {"click_at", {{"x", 1}, {"y", 2}, {"button", nullptr}}, std::nullopt},
      {"click_at", {{"x", 1}, {"y", 2}, {"button", 3}}, "click_at needs a string button"},
      {"click_at", {{"x", 1}, {"y", 2}, {"button", "Right"}}, "click_at needs button to be left, right or middle"},
      {"write_file", {{"path", "/tmp/a"}, {"content", "x"}, {"mode", "apend"}},
       "write_file needs mode to be overwrite or append"},
      {"write_file", {{"path", "/tmp/a"}, {"content", "x"}, {"mode", "append"}}, std::nullopt},
      {"run_command", {{"program", "ls"}, {"args", "-l"}}, "run_command needs a list args"},
      {"run_command", {{"program", "ls"}, {"timeout_sec", "5"}}, "run_command needs an integer timeout_sec"},
      {"press_key", {{"key", "t"}, {"modifiers", {"ctrl", "hyper"}}},
       "press_key needs each of modifiers to be ctrl, alt, shift or win"},
      {"scroll", {{"direction", "up"}, {"amount", 2.5}}, "scroll needs an integer amount"},
      // A required argument's fault is named before an optional one's.
      {"click_at", {{"y", 2}, {"button", 3}}, "click_at needs an integer x"},
      // Negative and large integers that fit 64 bits are integers.
      {"click_at", {{"x", -5}, {"y", 9223372036854775807ll}}, std::nullopt},
      // No declared parameters: no check.
      {"no_such_tool", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argument_fault(c.tool, tool_parameters(c.tool), c.args), c.fault) << c.tool << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace nimbrel
