/*
 * Carries a tool permission question from the agent's request to the reply it gets back. The
 * request record becomes a readable description, which is sent out as an event while the calling
 * thread waits for the user's yes or no. That decision is then translated into one of the options
 * the agent offered. A separate test recognises calls to a given server's own tools from the
 * request alone. The emitters made here hide whether events go to the windows or through a run's
 * sink.
 */
#include "agents/permissions.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/json_member.h"
#include "base/uuid.h"
#include "core/app.h"
#include "core/event_sink.h"

namespace nimbrel {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) { return find_member(object, key); }
const std::string* text_member(const json& object, std::string_view key) { return find_text_member(object, key); }

// Server "screen" and tool "click" give "mcp__screen__click".
std::string expected_tool_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server, tool);
}

// The full prefixed name must match exactly; a missing name or an empty tool list matches nothing.
bool names_own_tool(const std::string* name, std::string_view server, std::span<const std::string> tools) {
  if (name == nullptr) return false;
  return std::any_of(tools.begin(), tools.end(),
                     [&](const std::string& tool) { return *name == expected_tool_name(server, tool); });
}

// One diff of the request, with its fallback texts already filled in.
struct Change {
  std::string path;
  std::string old_text;
  std::string new_text;
};

}  // namespace

// Keeps a reference to the app, so the emitter must not outlive it. A failed emit is ignored and
// does not disturb the turn.
AgentEmitter emit_to_windows(const App& app) {
  return [&app](std::string_view event, const json& payload) { (void)app.emit_all(event, payload); };
}

// The emitter shares ownership of the sink, which must not be null because it is dereferenced at
// each event.
AgentEmitter emit_through_sink(std::shared_ptr<EventSink> sink) {
  return [sink = std::move(sink)](std::string_view event, const json& payload) {
    event_sink_emit(*sink, event, payload);
  };
}

nlohmann::ordered_json approval_request_json(const ApprovalRequest& request) {
  nlohmann::ordered_json out;
  out["call_id"] = request.call_id;
  out["tool"] = request.tool;
  // The members of `args` keep the ascending order of the sorted object.
  out["args"] = nlohmann::ordered_json(request.args);
  out["description"] = request.description;
  out["risk_level"] = request.risk_level;
  return out;
}

// When the claudeCode metadata is an object it decides alone: another server name there means no,
// even if the call's plain name would match. Only without it is the plain name compared.
bool is_own_mcp_tool(std::string_view server, std::span<const std::string> tools, const json& tool_call) {
  const json* meta = member(tool_call, "_meta");
  const json* claude = meta ? member(*meta, "claudeCode") : nullptr;
  if (claude != nullptr && claude->is_object()) {
    const json* mcp_server = member(*claude, "mcpServer");
    const std::string* server_name = mcp_server ? text_member(*mcp_server, "name") : nullptr;
    if (server_name == nullptr || *server_name != server) return false;
    return names_own_tool(text_member(*claude, "toolName"), server, tools);
  }
  return names_own_tool(text_member(tool_call, "name"), server, tools);
}

std::string tool_call_title(const json& record) {
  if (const std::string* title = text_member(record, "title")) return *title;
  if (const std::string* kind = text_member(record, "kind")) return *kind;
  return "use a tool";
}

// The order of the steps matters: arguments are collected first, then stripped of texts the diffs
// repeat, then searched for the paths they already show, and only after that are the change and
// file entries added.
ApprovalRequest describe_tool_call(const json& record, std::string_view display_name) {
  json args = json::object();
  if (const json* raw = member(record, "rawInput"); raw && !raw->is_null()) {
    // Input that is not an object is wrapped, so "ls" becomes {"input": "ls"}; missing or null
    // input leaves an empty object.
    args = raw->is_object() ? *raw : json{{"input", *raw}};
  }

  std::vector<Change> changes;
  if (const json* content = member(record, "content"); content && content->is_array()) {
    for (const auto& item : *content) {
      const std::string* type = text_member(item, "type");
      if (type && *type == "diff") {
        const std::string* path = text_member(item, "path");
        const std::string* old_text = text_member(item, "oldText");
        const std::string* new_text = text_member(item, "newText");
        // A diff without an old text is presented as a new file, and one without a new text as
        // empty.
        changes.push_back(Change{path ? *path : "a file", old_text ? *old_text : "(new file)",
                                 new_text ? *new_text : std::string()});
        continue;
      }
      const json* inner = member(item, "content");
      if (const std::string* text = inner ? text_member(*inner, "text") : nullptr) args["details"] = *text;
    }
  }

  // An edit's raw input that repeats the two texts would show them twice.
  for (auto it = args.begin(); it != args.end();) {
    // Only whole top-level strings are compared. With a diff from "a" to "b", arguments holding
    // "a" and "b" are dropped, while the file path beside them stays.
    const bool repeated = it->is_string() && std::any_of(changes.begin(), changes.end(), [&](const Change& c) {
                            const auto& text = it->get_ref<const std::string&>();
                            return text == c.old_text || text == c.new_text;
                          });
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = repeated ? args.erase(it) : std::next(it);
  }

  // Holds whole values, so a path that merely occurs inside a longer command does not count as
  // shown.
  std::set<std::string> shown;
  for (const auto& value : args) {
    if (value.is_string()) shown.insert(value.get<std::string>());
  }
  for (const auto& change : changes) shown.insert(change.path);

  for (const auto& change : changes) {
    args["change to " + change.path] = "\nBEFORE:\n" + change.old_text + "\nAFTER:\n" + change.new_text;
  }

  std::vector<std::string> paths;
  if (const json* locations = member(record, "locations"); locations && locations->is_array()) {
    for (const auto& location : *locations) {
      if (const std::string* path = text_member(location, "path")) paths.push_back(*path);
    }
  }
  // A single path not yet shown brings in the full list: with a.txt shown and locations a.txt and
  // b.txt, "files" becomes both names on two lines. Without locations nothing is added.
  const bool unseen = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return !shown.contains(p); });
  if (unseen) {
    std::string files;
    for (const auto& path : paths) {
      if (!files.empty()) files += '\n';
      files += path;
    }
    args["files"] = files;
  }

  const std::string* kind = text_member(record, "kind");
  std::string tool = kind ? *kind : "other";
  // Worked out before the kind is moved into the request below.
  const bool high = tool == "delete" || tool == "execute";
  // The fresh id ties the user's answer to this question; it is not the agent's own toolCallId,
  // which answer_permission reads separately.
  return ApprovalRequest{uuid_v4(), std::move(tool), std::move(args),
                         fmt::format("{} wants to: {}", display_name, tool_call_title(record)),
                         high ? "high" : "medium"};
}

json cancelled_outcome() { return json{{"outcome", {{"outcome", "cancelled"}}}}; }

// Picks only one-time options, so a yes never grants anything lasting. If the agent offers just
// "allow_always", even an allowed call is answered with the cancelled outcome, as it is when the
// options are missing or the match has no id.
PermissionReply answer_permission(const json& params, bool allow) {
  const std::string_view wanted = allow ? "allow_once" : "reject_once";
  const json* options = member(params, "options");
  if (options == nullptr || !options->is_array()) return PermissionReply{cancelled_outcome(), std::nullopt};
  const auto chosen = std::find_if(options->begin(), options->end(), [&](const json& option) {
    const std::string* kind = text_member(option, "kind");
    return kind && *kind == wanted;
  });
  if (chosen == options->end()) return PermissionReply{cancelled_outcome(), std::nullopt};
  const std::string* option_id = text_member(*chosen, "optionId");
  if (option_id == nullptr) return PermissionReply{cancelled_outcome(), std::nullopt};

  PermissionReply reply{json{{"outcome", {{"optionId", *option_id}, {"outcome", "selected"}}}}, std::nullopt};
  if (allow) {
    const json* tool_call = member(params, "toolCall");
    if (const std::string* id = tool_call ? text_member(*tool_call, "toolCallId") : nullptr) {
      // Set only after an allow option was really selected, so a refused or cancelled call never
      // counts as approved.
      reply.approved_call = *id;
    }
  }
  return reply;
}

bool await_agent_permission(const AgentEmitter& emit, PendingApprovals& approvals, ApprovalRequest request,
                            std::stop_token token, Clock& clock, std::chrono::milliseconds limit) {
  // Registered before the question goes out, so an answer given at once
  // finds its entry.
  auto pending = approvals.request(request.call_id);
  if (emit) emit("approval-required", json(approval_request_json(request)));
  const auto answer = pending.answer.recv_for(limit, std::move(token), clock);
  // Withdrawn however the wait ended, so no entry is left behind for a question nobody waits on.
  approvals.withdraw(request.call_id, pending.ticket);
  // No answer within the limit, or a stop before one came, counts as a no.
  return answer.has_value() && *answer;
}

PermissionAsker overlay_permission_asker(AgentEmitter emit, std::shared_ptr<PendingApprovals> approvals,
                                         Clock& clock, std::chrono::milliseconds limit) {
  // The clock is held by reference and must outlive the asker; the approvals are shared, and the
  // asker can be called for many questions.
  return [emit = std::move(emit), approvals = std::move(approvals), &clock, limit](ApprovalRequest request,
                                                                                 std::stop_token token) {
    return await_agent_permission(emit, *approvals, std::move(request), std::move(token), clock, limit);
  };
}

}  // namespace nimbrel
