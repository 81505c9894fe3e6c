/*
 * Takes one question to its end in a loop of model request, streamed reply and at most one tool
 * call per round. The conversation carries the loop: each call and its outcome are added to it,
 * and the next request sends it again. An answer without a call, a failed request or reply, or the
 * iteration limit ends the loop, after which "ai-done" goes out and a history entry may be kept.
 * Providers that take native tool definitions get them, with a fall-back to a list written into
 * the system message. run_agent stands around all this, so an exception also leads to an ending.
 */
#include "agent/agent_run.h"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/conversation.h"
#include "agent/tool_catalogue.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/uuid.h"
#include "net/line_reader.h"
#include "providers/agent_stream_chunks.h"

namespace nimbrel {

namespace {

using json = nlohmann::json;

// A provider not named here starts in text mode, with the tools described in the conversation
// instead of the request.
constexpr std::array<std::string_view, 3> kNativeProviders = {"groq", "openai", "managed"};
// Searched as plain text, with case. While native tools are in use these are tried before the
// rate-limit markers, so a failure matching both switches to text mode.
constexpr std::array<std::string_view, 6> kToolsRefusedMarkers = {
    "tool use", "endpoints found", "Tool use is not supported", "does not support tools", "function calling",
    "No endpoints"};
constexpr std::array<std::string_view, 3> kRateLimitMarkers = {"429", "Rate limit", "rate limit"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The text is passed as an argument and not as the format, so braces in a provider's message print
// as they are. Callers bring their own line end.
void log_line(std::string_view text) { fmt::print(stderr, "{}", text); }

// The screenshot described by the vision model before the first iteration.
// Returns whether a description was added; the images are gone either way.
bool vision_pre_pass(std::vector<json>& messages, const AgentRunDeps& deps, std::string_view provider) {
  log_line("[agent] vision pre-pass: calling VISION_MODEL to describe screen\n");
  // Sent without tools while the images are still in the conversation. The reply is gathered in a
  // local string and not emitted as an answer.
  auto response = deps.send(messages, {}, false);
  if (!response) {
    log_line(fmt::format("[agent] vision pre-pass failed ({}); stripping images to enable tools\n", response.error()));
    remove_images(messages);
    return false;
  }
  std::string description;
  StreamLines reader(provider);
  const ReplyEnding ending = read_reply_lines(
      body_pieces_within(*response, deps.idle_limit), [&](std::string_view line) {
        StreamLine read = reader.read(line);
        ReplyLine out{.record = read.record, .stop = false, .error = std::nullopt, .kept = 0};
        if (!read.chunk) return out;
        if (read.chunk->error) {
          out.error = std::move(read.chunk->error);
          return out;
        }
        if (read.chunk->message && read.chunk->message->content) {
          description += *read.chunk->message->content;
          out.kept = read.chunk->message->content->size();
        }
        // Set after the text was added, so words arriving in the closing chunk are kept.
        out.stop = read.chunk->is_done();
        return out;
      });
  // A description that failed is not used, as a failed request is not.
  if (!ending.ended_well()) {
    log_reply_ending(ending, deps.idle_limit);
    log_line(fmt::format("[agent] vision pre-pass failed ({}); stripping images to enable tools\n", *ending.failure));
    remove_images(messages);
    return false;
  }
  const std::string trimmed(trim(description));
  log_line(fmt::format("[agent] vision pre-pass: got {} chars\n", trimmed.size()));
  remove_images(messages);
  if (trimmed.empty()) return false;

  // Walks from the back, so the description joins the newest user message and earlier turns stay
  // as they were.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", json()) != "user") continue;
    const auto content = it->find("content");
    // Content that is still not a string after the images went is replaced, leaving the
    // description block alone.
    const std::string before = content != it->end() && content->is_string() ? content->get<std::string>() : "";
    (*it)["content"] = fmt::format(
        "{}\n\n[VISUAL CONTEXT \u2014 screenshot analyzed before this query]:\n{}\n[END VISUAL CONTEXT]\n\n"
        "IMPORTANT: The screenshot was already analyzed above. Do NOT call take_screenshot to see the current "
        "screen \u2014 the [VISUAL CONTEXT] block above is your visual context. Only call take_screenshot after an "
        "action changes the screen and you need fresh coordinates.",
        before, trimmed);
    break;
  }
  return true;
}

// One run, used once, as its query and records are moved out along the way. `deps` and `ended`
// belong to the caller and have to outlive it; `ended` is a reference so that it can still be read
// after an exception has destroyed the run.
class Run {
 public:
  // `ended` is set once "ai-done" has gone out.
  Run(AgentQuery query, const AgentRunDeps& deps, bool& ended)
      : query_(std::move(query)), deps_(deps), ended_(ended) {}

  // go has several exits and each leads to finish, which sends the ending. An exception skips
  // finish and is left to run_agent.
  void run() {
    go();
    finish();
  }

 private:
  const AppConfig& config() const { return query_.config; }

  void emit(std::string_view event, const json& payload) { deps_.emit(event, payload); }

  void go() {
    // The cleaned text goes to the model and to the permission checks, while the history entry
    // keeps the prompt as it came.
    request_text_ = clean_request(query_.prompt);
    native_ = native_tools_provider(config().provider);
    if (native_) tools_ = build_tool_catalogue(config().allowed_tool_categories);

    QuestionContext context{query_.selected_text, query_.screenshot_b64, query_.window_title, query_.app_context};
    messages_ = build_first_conversation(native_ ? ToolMode::native : ToolMode::text, config().system_prompt,
                                         config().allowed_tool_categories, request_text_, context,
                                         query_.conversation_history);

    json status = json::object();
    status["mode"] = "agent";
    status["model"] = config().provider == "managed" ? std::string() : config().default_model;
    emit("agent-status", status);

    // Images are taken out on either branch, so later requests can demand a tool call. Only the
    // managed provider with a catalogue that is not empty has them described first; otherwise what
    // they showed is lost to the model.
    if (conversation_has_images(messages_)) {
      if (config().provider == "managed" && native_ && !tools_.empty()) {
        visual_context_added_ = vision_pre_pass(messages_, deps_, config().provider);
      } else {
        log_line("[agent] stripping images to enable tools (non-managed provider)\n");
        remove_images(messages_);
      }
    }

    for (;;) {
      // Tested before counting up: a limit of 3 allows three rounds, and a limit of 0 ends at once
      // without a request. The fall-back and the retry inside request are not counted.
      if (iteration_ >= config().max_tool_iterations) {
        emit("ai-error", json(std::string(kMaxIterationsText)));
        return;
      }
      ++iteration_;
      auto response = request();
      if (!response) return;
      ReplyOutcome reply = read_reply(*response, config().provider, deps_.emit, deps_.idle_limit);
      clean_up_after_reply(messages_);
      // The one place where a reply's ending decides: a reply that failed is
      // no answer and its call never runs; the run ends after its "ai-error".
      if (reply.failed) {
        reply_failed_ = true;
        return;
      }
      if (!reply.call) {
        final_answer_ = std::move(reply.reply_text);
        return;
      }
      handle_call(*reply.call);
    }
  }

  // The iteration's request with its fall-back and its retry; nothing after
  // an "ai-error" has been sent.
  std::optional<HttpStream> request() {
    const bool with_tools = native_ && !tools_.empty();
    // A call is demanded only until a reply has asked for one; demanding it for longer would leave
    // the model no way to give its answer. Images or a description of the screen lift the demand
    // too, as they may be enough to answer from.
    const bool require_tool =
        with_tools && !called_ && !conversation_has_images(messages_) && !visual_context_added_;
    std::span<const json> tools = with_tools ? std::span<const json>(tools_) : std::span<const json>();
    auto response = deps_.send(messages_, tools, require_tool);
    if (response) return std::move(*response);
    const std::string failure = response.error();

    if (native_ && contains_any(failure, kToolsRefusedMarkers)) {
      // Stays false for the rest of the run, so a refusal costs one extra request and not one in
      // each round.
      native_ = false;
      if (!messages_.empty() && messages_.front().is_object() && messages_.front().value("role", json()) == "system") {
        json system = json::object();
        system["role"] = "system";
        system["content"] = build_text_tool_list(config().system_prompt, config().allowed_tool_categories);
        // Only the system message is exchanged. The question and the calls made so far stay in
        // place.
        messages_.front() = std::move(system);
      }
      // If this fails too the run ends, even when the new failure is a rate limit.
      auto again = deps_.send(messages_, {}, false);
      if (again) return std::move(*again);
      emit("ai-error", json(again.error()));
      return std::nullopt;
    }
    if (contains_any(failure, kRateLimitMarkers)) {
      log_line("[agent] 429 rate-limit; retrying in 3 s\n");
      deps_.clock->sleep_for(deps_.rate_limit_wait);
      // The same conversation, tools and demand once more. There is a single retry; a second
      // failure ends the run.
      auto again = deps_.send(messages_, tools, require_tool);
      if (again) return std::move(*again);
      emit("ai-error", json(fmt::format("Rate limit \u2014 please wait a moment: {}", again.error())));
      return std::nullopt;
    }
    emit("ai-error", json(failure));
    return std::nullopt;
  }

  void handle_call(const ToolCall& call) {
    // Set for a refused repeat as well, so the demand for a call ends with the first one asked
    // for.
    called_ = true;
    const std::string signature = call_signature(call);
    // The same name with the same arguments runs once per run, which keeps a model from repeating
    // itself with real effects. The refusal is written into the conversation and still uses up a
    // round.
    if (executed_.contains(signature)) {
      record_refused_repeat(messages_, call);
      return;
    }
    record_call(messages_, call);
    PermissionContext context;
    context.allowed_tool_categories = config().allowed_tool_categories;
    context.read_allowed_roots = config().read_allowed_roots;
    context.always_ask_before_ui_control = config().always_ask_before_ui_control;
    context.request_text = request_text_;
    context.profile_folder = deps_.profile_folder;
    // `records_` goes by reference and gathers the audit entries of all calls for the history
    // entry.
    const CallOutcome result = deps_.call_tool(call, context, records_);
    // Only a call that ran counts as done: one that was refused, asked again,
    // meets the same checks again.
    if (result) executed_.insert(signature);
    const std::uint64_t limit = config().max_tool_iterations;
    // The current round is already counted. With a limit of 10 this is true from round 9 on, when
    // at most one more request can follow. The test for 0 keeps the unsigned subtraction from
    // wrapping.
    const bool last = iteration_ >= (limit == 0 ? 0 : limit - 1);
    record_outcome(messages_, call, result, last);
  }

  void finish() {
    // Sent before the history entry is made, so saving cannot hold up the ending. The flag follows
    // the event: if sending throws, run_agent still sees an unfinished run and tries again.
    emit("ai-done", nullptr);
    ended_ = true;
    // A run whose reply failed has no answer to keep; only the calls it
    // already carried out are worth an entry.
    if (reply_failed_ && records_.empty()) return;
    SessionEntry entry;
    entry.id = run_id_;
    entry.timestamp = deps_.now_text();
    entry.content_type = query_.content_type;
    entry.context_preview = query_.selected_text ? std::string(take_chars(*query_.selected_text, 80)) : "";
    entry.query = query_.prompt;
    // Empty when the limit or a failed request ended the run; the entry is kept all the same.
    entry.response = final_answer_;
    entry.tool_calls = std::move(records_);
    deps_.add_history(std::move(entry), config().history_max_entries);
  }

  AgentQuery query_;
  const AgentRunDeps& deps_;
  bool& ended_;
  std::string run_id_ = uuid_v4();
  std::string request_text_;
  bool native_ = false;
  std::vector<json> tools_;
  std::vector<json> messages_;
  // Counts rounds begun, not requests sent.
  std::uint64_t iteration_ = 0;
  bool called_ = false;             // a reply has asked for a call
  std::set<std::string> executed_;  // signatures of the calls that ran
  bool visual_context_added_ = false;
  bool reply_failed_ = false;
  std::vector<AuditEntry> records_;
  std::string final_answer_;
};

}  // namespace

bool native_tools_provider(std::string_view provider) {
  for (std::string_view name : kNativeProviders) {
    if (provider == name) return true;
  }
  return false;
}

// Two calls are equal when this text is equal: a call named "open" with an empty object gives
// "open::{}".
std::string call_signature(const ToolCall& call) { return call.name + "::" + to_json_text(call.args); }

bool tools_refused(std::string_view failure) { return contains_any(failure, kToolsRefusedMarkers); }
bool rate_limited(std::string_view failure) { return contains_any(failure, kRateLimitMarkers); }

// Swallows exceptions because it is the last resort after a failure. If "ai-error" cannot be sent,
// "ai-done" is not tried.
void end_failed_run(const EventSender& emit) {
  try {
    emit("ai-error", json(std::string(kRunStoppedText)));
    emit("ai-done", nullptr);
  } catch (...) {
    log_line("[agent] the end of a failed run could not be sent\n");
  }
}

void run_agent(AgentQuery query, const AgentRunDeps& deps) {
  bool ended = false;
  try {
    Run(std::move(query), deps, ended).run();
  } catch (const std::exception& failure) {
    log_line(fmt::format("[agent] run failed: {}\n", failure.what()));
  } catch (...) {
    log_line("[agent] run failed\n");
  }
  // An exception after "ai-done", such as one from saving the history, is logged above but brings
  // no second ending.
  if (!ended) end_failed_run(deps.emit);
}

}  // namespace nimbrel
