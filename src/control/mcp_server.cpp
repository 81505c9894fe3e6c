/*
 * Turns one JSON-RPC message into the reply to send back, keeping nothing between messages. A text
 * goes through `parse_mcp_message`; its result goes first to `mcp_unaddressed_error` and, when
 * that gives nothing, to `handle_mcp_request`, which may dereference it only then. The two share
 * out invalid messages by whether the id is usable, so one of them answers each and never both.
 * `mcp_reply_text` writes the reply out, and `run_token_matches` stands apart as the check on a
 * connection's token.
 */
#include "control/mcp_server.h"

#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/screen_tools.h"

namespace nimbrel {

namespace {

using nlohmann::json;

// Members count only in an object; anything else has none.
const json* member(const json& value, std::string_view key) {
  // The pointer returned leads into `value` and lasts only as long as that does. A member whose
  // value is null still gives a non-null pointer, which is how "id": null is told from no id at
  // all.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The client's version string is echoed as it came, without comparing it to a list. Absent params
// arrive here as null, have no members and so get the default version.
json initialize_result(const json& params) {
  const json* asked = member(params, "protocolVersion");
  const std::string version = asked != nullptr && asked->is_string() ? asked->get<std::string>()
                                                                     : std::string(kDefaultMcpProtocolVersion);
  return {
      {"capabilities", {{"tools", json::object()}}},
      {"protocolVersion", version},
      {"serverInfo", {{"name", "nimbrel-screen"}, {"version", "2.0.0"}}},
  };
}

// A missing or non-string name becomes the empty string and missing arguments become null, so the
// argument check sees both. A fault it finds is returned as a tool result with isError true, which
// the caller puts under "result", not as a JSON-RPC error.
json call_tool(const ScreenToolEngine& engine, const json& params) {
  const json* name = member(params, "name");
  const json* arguments = member(params, "arguments");
  const std::string tool = name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
  const json given = arguments != nullptr ? *arguments : json();
  // A call that lacks a required argument, or has one of the wrong type, is
  // answered here and never reaches the engine.
  if (auto fault = screen_tool_argument_fault(tool, given)) return action_outcome_json(ActionOutcome::error(*fault));
  return action_outcome_json(engine(tool, given));
}

}  // namespace

McpMessageKind mcp_message_kind(const json& message) {
  if (!message.is_object()) return McpMessageKind::invalid;
  const json* version = member(message, "jsonrpc");
  // The comparison is with a JSON string, so the number 2.0 does not pass.
  if (version == nullptr || *version != "2.0") return McpMessageKind::invalid;
  const json* id = member(message, "id");
  if (const json* method = member(message, "method"); method != nullptr) {
    if (!method->is_string()) return McpMessageKind::invalid;
    const json* params = member(message, "params");
    if (params != nullptr && !params->is_object() && !params->is_array()) return McpMessageKind::invalid;
    if (id == nullptr) return McpMessageKind::notification;
    // An id that is present but unusable, such as null, makes the message invalid; it is not taken
    // for a notification, which would leave the sender without an error.
    return mcp_usable_id(*id) ? McpMessageKind::request : McpMessageKind::invalid;
  }
  // Presence alone counts, so "result": null is an outcome. The id of a response is not tested for
  // use: an error sent with id null is still a response and gets no reply.
  const bool outcome = member(message, "result") != nullptr || member(message, "error") != nullptr;
  return id != nullptr && outcome ? McpMessageKind::response : McpMessageKind::invalid;
}

bool mcp_usable_id(const json& id) { return id.is_string() || id.is_number_integer(); }

json mcp_error_reply(const json& id, int code, std::string_view text) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", text}}}};
}

std::optional<json> handle_mcp_request(const ScreenToolEngine& engine, const json& message) {
  const McpMessageKind kind = mcp_message_kind(message);
  if (kind == McpMessageKind::notification || kind == McpMessageKind::response) return std::nullopt;
  const json* id = member(message, "id");
  if (id == nullptr || !mcp_usable_id(*id)) return std::nullopt;  // invalid, and nobody to answer
  // Past this line the message is a request, so `method` exists and is a string; `get_ref` below
  // relies on that and would throw on another type.
  if (kind == McpMessageKind::invalid) return mcp_error_reply(*id, kMcpInvalidRequest, kMcpInvalidRequestText);
  json reply = {{"jsonrpc", "2.0"}, {"id", *id}};

  const json* params_member = member(message, "params");
  const json params = params_member != nullptr ? *params_member : json();
  const json* method = member(message, "method");

  const std::string& name = method->get_ref<const std::string&>();
  const bool known = name == "ping" || name == "initialize" || name == "tools/list" || name == "tools/call";
  // An array passes `mcp_message_kind` but is turned down here: "ping" with params [] gets -32602,
  // while an unknown method with the same params falls through to -32601.
  if (known && params_member != nullptr && !params_member->is_object()) {
    // Every method here takes its parameters by name.
    reply["error"] = {{"code", kMcpInvalidParams}, {"message", kMcpInvalidParamsText}};
  } else if (name == "ping") {
    reply["result"] = json::object();
  } else if (name == "initialize") {
    reply["result"] = initialize_result(params);
  } else if (name == "tools/list") {
    reply["result"] = {{"tools", screen_tool_list()}};
  } else if (name == "tools/call") {
    reply["result"] = call_tool(engine, params);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

std::optional<json> mcp_unaddressed_error(const std::optional<json>& message) {
  if (!message) return mcp_error_reply(nullptr, kMcpParseError, kMcpParseErrorText);
  if (message->is_array()) return mcp_error_reply(nullptr, kMcpInvalidRequest, kBatchRefusedText);
  if (mcp_message_kind(*message) != McpMessageKind::invalid) return std::nullopt;
  const json* id = member(*message, "id");
  if (id != nullptr && mcp_usable_id(*id)) return std::nullopt;  // answered under its id
  return mcp_error_reply(nullptr, kMcpInvalidRequest, kMcpInvalidRequestText);
}

std::optional<json> parse_mcp_message(std::string_view text) {
  // Repeated names must be looked for in this tree, because a json object holds each key once and
  // the repeat would be gone after `to_nlohmann`. Only the outermost members are compared:
  // {"id":1,"id":2} matches at i = 1, j = 0 and ends as -32600 with id null.
  auto tree = parse_json(text);
  if (!tree) return std::nullopt;
  if (tree->is_object()) {
    // A member named twice leaves its value (the id above all) in doubt: the
    // message reads as one without members, which is invalid and has no id.
    for (std::size_t i = 0; i < tree->members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (tree->members[i].key == tree->members[j].key) return json::object();
      }
    }
  }
  return to_nlohmann(*tree);
}

std::string mcp_reply_text(const json& reply) { return to_json_text(reply); }

bool run_token_matches(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differences are gathered with OR, which never clears a bit, so one unequal byte ('a' against
    // 'c' gives 2) keeps the result non-zero to the end. Leaving the loop early would make the
    // time depend on the position of that byte.
    difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return difference == 0;
}

}  // namespace nimbrel
