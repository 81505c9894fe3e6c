/*
 * Drives one question through an agent session with a single loop that waits for a message from
 * the agent, the answer to the open permission question, the user's cancel or the stop deadline.
 * Tool call updates and permission requests with the same toolCallId are merged into one record in
 * TurnContext, and events, questions and audit entries are built from that record. One question at
 * most is open at a time; its thread gets its own copies and hands back a yes or no, so the loop's
 * thread writes the replies to the agent. A discarded turn still fills its context and audit but
 * sends no events.
 */
#include "agents/prompt_turn.h"

#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/core.h>

#include "base/json_member.h"
#include "runtime/oneshot.h"

namespace nimbrel {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

const json* member(const json& object, std::string_view key) { return find_member(object, key); }
const std::string* text_member(const json& object, std::string_view key) { return find_text_member(object, key); }

// The id a reply goes to; null when the message has none.
json message_id(const json& message) {
  // JSON-RPC ids may be numbers or strings, so the value is copied with its type; a reply with a
  // converted id would not match the agent's request.
  const json* id = member(message, "id");
  return id ? *id : json(nullptr);
}

bool is_discarded(const TurnContext& context) { return context.turn && context.turn->discarded(); }

void emit(const TurnContext& context, std::string_view event, const json& payload) {
  // Only the event is dropped. Callers update the context whether or not it is sent, so the answer
  // and audit stay complete for a discarded turn.
  if (is_discarded(context) || !context.emitter) return;
  context.emitter(event, payload);
}

// A permission request put to the user, with the thread that asks it.
struct OpenQuestion {
  json id;
  json params;
  OneshotReceiver<bool> answer;
  // Declared last, so it is stopped and joined first: abandoning the
  // question ends the asking before the answer's channel goes away.
  std::jthread asker;
};

// Starts asking and returns at once, so the loop can go on relaying updates. The id and params
// stay with the question because the reply is built from them once the answer arrives through the
// channel.
std::unique_ptr<OpenQuestion> ask_user(const TurnContext& context, json id, json params, ApprovalRequest question) {
  auto open = std::make_unique<OpenQuestion>();
  open->id = std::move(id);
  open->params = std::move(params);
  auto [sender, receiver] = make_oneshot<bool>();
  open->answer = std::move(receiver);
  // The jthread passes its own stop token as the argument, so destroying the OpenQuestion is what
  // tells the asker to give up. The lambda is mutable because it moves the question and the sender
  // out of its captures. Without an asker the answer is no.
  open->asker = std::jthread([asker = context.asker, question = std::move(question),
                              sender = std::move(sender)](std::stop_token token) mutable {
    const bool allowed = asker ? asker(std::move(question), std::move(token)) : false;
    sender.send(allowed);
  });
  return open;
}

// Brings one update into the call's record and announces what it changed: "tool-calling" the first
// time an id is seen, "tool-result" once its status is final. A first update that is already
// "completed" yields both events in that order.
void track_tool_call(TurnContext& context, const json& update) {
  auto registered = register_tool_call(context, update);
  if (!registered) return;
  const auto& [id, record] = *registered;
  const std::string name = tool_call_title(record);
  const json* raw = member(record, "rawInput");

  // The id is announced once, however many updates follow. Setting break_pending here makes the
  // text after the call start a new paragraph.
  if (!context.started.contains(id)) {
    context.started.emplace(id, SteadyClock::now());
    context.break_pending = true;
    emit(context, "tool-calling",
         json{{"args", raw && raw->is_object() ? *raw : json::object()},
              {"call_id", id},
              {"name", name},
              {"risk", "review"}});
  }

  // The status comes from the merged record, so it stays "completed" for later updates that carry
  // no status. The insert into `finished` below is what keeps those from producing a second result
  // and audit entry.
  const std::string* status = text_member(record, "status");
  if (status == nullptr || (*status != "completed" && *status != "failed")) return;
  if (!context.finished.insert(id).second) return;
  const auto elapsed = SteadyClock::now() - context.started[id];
  // The count is held at zero or above before the cast, since a negative value would turn into a
  // huge unsigned one.
  const auto duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  const bool completed = *status == "completed";
  emit(context, "tool-result",
       json{{"call_id", id},
            {"duration_ms", duration_ms},
            {"name", name},
            {"result", nullptr},
            {"success", completed}});
  // The audit keeps rawInput whatever its JSON type, while the "tool-calling" event replaces
  // anything but an object with an empty object.
  context.audit.push_back(AuditEntry{name, raw ? *raw : json(nullptr), *status, duration_ms,
                                     context.approved.contains(id) ? "user" : "agent"});
  // The call has run: its audit line is written now, so a turn that fails,
  // is cancelled or is discarded later still leaves it.
  if (context.record_audit) context.record_audit(context.audit.back());
}

bool prefers(const AgentLaunch& launch, std::string_view mode) {
  return std::find(launch.preferred_modes.begin(), launch.preferred_modes.end(), mode) !=
         launch.preferred_modes.end();
}

// The question is the first block; the preamble and the screenshot follow when context is due. The
// image is left out for a session whose `images` is false, even if a screenshot was taken.
json prompt_blocks(const AgentSession& session, const TurnInput& input, bool fresh) {
  json blocks = json::array({json{{"text", input.prompt}, {"type", "text"}}});
  // A continuing session with an unchanged screen context gets the question only.
  if (!fresh && !input.new_context) return blocks;
  if (input.preamble) blocks.push_back(json{{"text", *input.preamble}, {"type", "text"}});
  if (input.screenshot && session.images) {
    blocks.push_back(json{{"data", *input.screenshot}, {"mimeType", "image/jpeg"}, {"type", "image"}});
  }
  return blocks;
}

}  // namespace

// Leaves `record_audit` empty and `stop_limit` at its default; a caller that wants audit lines
// written must set the writer before the turn runs.
TurnContext new_turn_context(std::shared_ptr<AgentTurn> turn, AgentEmitter emitter, AgentLaunch launch,
                             PermissionAsker asker) {
  TurnContext context;
  context.turn = std::move(turn);
  context.emitter = std::move(emitter);
  context.launch = std::move(launch);
  context.asker = std::move(asker);
  return context;
}

std::optional<std::pair<std::string, json>> register_tool_call(TurnContext& context, const json& tool_call) {
  const std::string* id = text_member(tool_call, "toolCallId");
  if (id == nullptr) return std::nullopt;
  // A new id creates a null entry here, which the next line turns into an object so that members
  // can be set.
  json& record = context.tool_records[*id];
  if (!record.is_object()) record = json::object();
  // A null member means no news, not removal. After {"title": "Read", "status": "pending"}, an
  // update {"title": null, "status": "completed"} leaves the title "Read" and changes the status.
  for (const auto& [key, value] : tool_call.items()) {
    if (!value.is_null()) record[key] = value;
  }
  return std::pair{*id, record};
}

void emit_agent_chunk(TurnContext& context, std::string_view text) {
  // The break is used up even when the answer is still empty, so a turn that opens with a tool
  // call gets no leading blank line. With "A" as the answer and a break pending, "B" is sent as
  // "\n\nB" and the answer becomes "A\n\nB".
  std::string piece = context.break_pending && !context.answer.empty() ? "\n\n" : "";
  context.break_pending = false;
  piece += text;
  context.answer += piece;
  emit(context, "ai-chunk", json(piece));
}

std::optional<std::string> stop_reason_text(std::string_view stop_reason) {
  if (stop_reason == "refusal") return "The agent declined this request.";
  if (stop_reason == "cancelled") return "Stopped.";
  if (stop_reason == "max_tokens") return "The reply was cut off at the model's length limit.";
  if (stop_reason == "max_turn_requests") return "The agent reached its step limit.";
  return std::nullopt;
}

// Goes through announced calls, so a call known only from a permission request gets no result
// here. It writes no audit entry and leaves `finished` as it was; the duration is given as 0
// because the end was never reported.
void finish_open_tool_calls(TurnContext& context) {
  for (const auto& [id, instant] : context.started) {
    if (context.finished.contains(id)) continue;
    const auto record = context.tool_records.find(id);
    emit(context, "tool-result",
         json{{"call_id", id},
              {"duration_ms", 0},
              {"name", tool_call_title(record == context.tool_records.end() ? json() : record->second)},
              {"result", nullptr},
              {"success", false}});
  }
}

AgentResult<void> handle_session_update(TurnContext& context, const json& update) {
  const std::string* kind = text_member(update, "sessionUpdate");
  if (kind == nullptr) return {};
  if (*kind == "agent_message_chunk") {
    const json* content = member(update, "content");
    // Content without text is passed over without an error, as are update kinds not named in this
    // function.
    if (const std::string* text = content ? text_member(*content, "text") : nullptr) emit_agent_chunk(context, *text);
  } else if (*kind == "tool_call" || *kind == "tool_call_update") {
    track_tool_call(context, update);
  } else if (*kind == "current_mode_update") {
    const std::string* mode = text_member(update, "currentModeId");
    const std::string mode_id = mode ? *mode : std::string();
    // A missing mode id becomes the empty string and is refused like any mode outside
    // `preferred_modes`. The error ends the turn, since in another mode the agent might act
    // without sending permission requests.
    if (!prefers(context.launch, mode_id)) {
      return std::unexpected(AgentError::message(
          fmt::format("it switched to the `{}` mode, which does not ask first, so it was closed.", mode_id)));
    }
  }
  return {};
}

// Takes the turn and emitter apart from a TurnContext and repeats the discarded check of `emit`,
// because the caller uses it after prompt_turn has failed.
void emit_agent_error(const AgentTurn& turn, const AgentEmitter& emitter, const AgentLaunch& launch,
                      const AgentError& error) {
  if (turn.discarded() || !emitter) return;
  emitter("ai-error", json(agent_error_text(launch, error)));
}

// Returns success only when the reply to this prompt arrives without an error. Every early return
// destroys `open`, which stops and joins the asking thread, so the caller may have to wait for the
// asker to react to its stop token.
AgentResult<void> prompt_turn(TurnContext& context, AgentSession& session, const TurnInput& input, bool fresh) {
  if (!session.session_id) return std::unexpected(AgentError::message("it has no session"));
  const std::string session_id = *session.session_id;
  AcpConnection& connection = session.connection;

  auto prompt_id = acp_send_request(connection, "session/prompt",
                                    json{{"prompt", prompt_blocks(session, input, fresh)}, {"sessionId", session_id}});
  if (!prompt_id) return std::unexpected(prompt_id.error());

  std::optional<WatchReceiver<bool>> cancel;
  if (context.turn) cancel.emplace(context.turn->cancel_reader());
  // Requests queue here while a question is open. They are not read from the connection a second
  // time, so each one must leave the queue with a reply or as the open question.
  std::deque<json> waiting;  // permission requests not yet put to the user, oldest first
  std::unique_ptr<OpenQuestion> open;
  std::optional<SteadyClock::time_point> deadline;  // set once the cancel was sent

  auto reply_cancelled = [&](const json& id) { return acp_send_response(connection, id, cancelled_outcome()); };

  while (true) {
    while (!open && !waiting.empty()) {
      json request = std::move(waiting.front());
      waiting.pop_front();
      // After a cancel or discard the user is no longer asked, but the agent still gets a reply,
      // as it may be waiting for one before it can end its turn.
      if (deadline || is_discarded(context)) {
        if (auto sent = reply_cancelled(message_id(request)); !sent) return sent;
        continue;
      }
      const json* params = member(request, "params");
      const json* tool_call = params ? member(*params, "toolCall") : nullptr;
      const json call = tool_call ? *tool_call : json();
      // Merging first lets the question use details the agent gave in earlier updates, even if the
      // request itself repeats only the id. Without a toolCallId the request's own object is used.
      auto registered = register_tool_call(context, call);
      ApprovalRequest question = describe_tool_call(registered ? registered->second : call,
                                                    context.launch.display_name);
      open = ask_user(context, message_id(request), params ? *params : json(), std::move(question));
    }

    // Built anew on each pass because `open` and `deadline` change. Once the deadline is set, the
    // cancel is no longer watched, so the notice is sent once.
    AgentEventSources sources;
    if (open) sources.permission = &open->answer;
    if (cancel && !deadline) sources.cancel = &*cancel;
    sources.deadline = deadline;
    AgentEvent event = next_agent_event(connection, sources);

    switch (event.kind) {
      case AgentEvent::Kind::incoming_ended:
        return std::unexpected(describe_agent_exit(connection));

      case AgentEvent::Kind::deadline_passed:
        return std::unexpected(AgentError::message("it did not stop when asked, so it was closed"));

      case AgentEvent::Kind::cancel_requested: {
        // The loop keeps running after this, so the agent's last updates and its reply are still
        // relayed until the limit passes.
        deadline = SteadyClock::now() + context.stop_limit;
        const json notice{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session_id}}}};
        if (auto sent = acp_write_message(connection, notice); !sent) return sent;
        if (open) {
          // The agent gets its reply before the question is dropped, because the id lives in
          // `open` and the reset waits for the asking thread to end.
          auto sent = reply_cancelled(open->id);
          open.reset();
          if (!sent) return sent;
        }
        break;
      }

      case AgentEvent::Kind::permission_answer: {
        PermissionReply reply = answer_permission(open->params, event.approved);
        // Remembering the id makes track_tool_call mark the finished call with "user" in the
        // audit; it has to happen before the result is processed.
        if (reply.approved_call) context.approved.insert(*reply.approved_call);
        auto sent = acp_send_response(connection, open->id, std::move(reply.result));
        open.reset();
        if (!sent) return sent;
        break;
      }

      case AgentEvent::Kind::incoming_message: {
        const json& message = event.message;
        const std::string* method = text_member(message, "method");
        // A message without a method is a reply. One with an id other than the prompt's is
        // ignored.
        if (method == nullptr) {
          if (!acp_reply_matches(message, *prompt_id)) break;
          if (const json* error = member(message, "error")) return std::unexpected(rpc_error_text(*error));
          finish_open_tool_calls(context);
          const json* result = member(message, "result");
          const std::string* reason = result ? text_member(*result, "stopReason") : nullptr;
          // A missing stopReason counts as "end_turn", which has no sentence. For "cancelled",
          // "Stopped." joins the answer as a paragraph of its own.
          if (auto text = stop_reason_text(reason ? std::string_view(*reason) : "end_turn")) {
            context.break_pending = true;
            emit_agent_chunk(context, *text);
          }
          return {};
        }

        const json* params = member(message, "params");
        if (*method == "session/update") {
          const std::string* for_session = params ? text_member(*params, "sessionId") : nullptr;
          if (for_session && *for_session == session_id) {
            const json* update = member(*params, "update");
            if (auto handled = handle_session_update(context, update ? *update : json()); !handled) return handled;
            break;
          }
          // An update for another session is handled like any other method.
        } else if (*method == "session/request_permission") {
          const json* tool_call = params ? member(*params, "toolCall") : nullptr;
          const auto& own = input.screen_tools;
          // The program's own screen tools are allowed at once, even while another question is
          // open. After a cancel or discard they go into the queue instead, where the loop answers
          // them as cancelled.
          if (own && tool_call && !deadline && !is_discarded(context) &&
              is_own_mcp_tool(own->name, own->tools, *tool_call)) {
            PermissionReply reply = answer_permission(*params, true);
            if (reply.approved_call) context.approved.insert(*reply.approved_call);
            if (auto sent = acp_send_response(connection, message_id(message), std::move(reply.result)); !sent) {
              return sent;
            }
            break;
          }
          waiting.push_back(message);
          break;
        }

        // A request needs a reply or the agent could wait for it forever; a notification has no id
        // to answer and is dropped.
        if (acp_is_request(message)) {
          const json unknown{{"error", {{"code", -32601}, {"message", "Method not found"}}},
                             {"id", message_id(message)},
                             {"jsonrpc", "2.0"}};
          if (auto sent = acp_write_message(connection, unknown); !sent) return sent;
        }
        break;
      }
    }
  }
}

}  // namespace nimbrel
