#include "agent/reply_reader.h"

#include <cstdio>

#include <fmt/format.h>

#include "agent/tagged_calls.h"
#include "base/text.h"
#include "base/uuid.h"
#include "net/line_reader.h"
#include "providers/agent_stream_chunks.h"

namespace nimbrel {

namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";

// The state of one reply.
class Reply {
 public:
  Reply(std::string_view provider, const EventSender& emit) : lines_(provider), emit_(emit) {}

  // Handles one line: what it was and what it kept, for the reply's ending.
  ReplyLine line(std::string_view raw) {
    StreamLine read = lines_.read(raw);
    ReplyLine out{.record = read.record, .stop = false, .error = std::nullopt, .kept = 0};
    if (!read.chunk) return out;
    StreamChunk& chunk = *read.chunk;
    if (chunk.error) {
      // A record that says nothing still ends the reply with a sentence.
      out.error = trim(*chunk.error).empty() ? std::string(kReplyCutOffText) : std::move(*chunk.error);
      return out;
    }
    if (chunk.message) {
      if (chunk.message->tool_call_delta) out.kept += gather_delta(*chunk.message->tool_call_delta);
      if (chunk.message->content && !chunk.message->content->empty()) {
        out.kept += chunk.message->content->size();
        // A whole tagged call ends the reply: the rest is not read.
        if (!content(*chunk.message->content)) out.stop = true;
      }
    }
    if (chunk.is_done()) {
      finished_ = true;
      out.stop = true;
    }
    return out;
  }

  // Sends "ai-error" once for this reply.
  void failed(std::string text) {
    if (error_sent_) return;
    error_sent_ = true;
    emit_("ai-error", nlohmann::json(std::move(text)));
  }

  ReplyOutcome finish(const ReplyEnding& ending) {
    ReplyOutcome out;
    out.text_shown = text_shown_;
    // A reply that failed is no answer, and nothing it asked for runs.
    if (!ending.ended_well()) {
      failed(*ending.failure);
      out.failed = true;
      out.reply_text = std::move(reply_text_);
      return out;
    }
    if (tagged_) {
      out.call = std::move(tagged_);
    } else if (delta_seen_ && !name_.empty()) {
      // A native call runs only with its whole arguments: one JSON object, or
      // none at all after a finish record (a cut click_at would click at 0, 0).
      auto args = nlohmann::json::parse(arguments_, nullptr, false);
      if (!args.is_object() && !(finished_ && trim(arguments_).empty())) {
        failed(std::string(kReplyCutOffText));
        out.failed = true;
        out.reply_text = std::move(reply_text_);
        return out;
      }
      ToolCall call;
      call.name = name_;
      call.args = args.is_object() ? std::move(args) : nlohmann::json::object();
      call.id = id_.empty() ? uuid_v4() : id_;
      out.call = std::move(call);
    } else {
      // The Part's repair of an object left open applies here only: the
      // reply ended well, so a cut can only be the model's own.
      out.call = parse_tool_call(reply_text_);
    }

    if (out.call) {
      if (text_shown_) emit_("agent-clear-preamble", nullptr);
    } else if (shown_upto_ < reply_text_.size()) {
      std::string rest = reply_text_.substr(shown_upto_);
      for (std::string_view tag : {kOpenTag, kCloseTag}) {
        for (std::size_t at; (at = rest.find(tag)) != std::string::npos;) rest.erase(at, tag.size());
      }
      const std::string_view trimmed = trim(rest);
      if (!trimmed.empty()) emit_("ai-chunk", nlohmann::json(std::string(trimmed)));
    }
    out.reply_text = std::move(reply_text_);
    return out;
  }

 private:
  // The bytes of name and arguments the fragment added.
  std::size_t gather_delta(const nlohmann::json& delta) {
    delta_seen_ = true;
    if (!delta.is_object()) return 0;
    if (auto id = delta.find("id"); id != delta.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      id_ = id->get<std::string>();
    }
    auto function = delta.find("function");
    if (function == delta.end() || !function->is_object()) return 0;
    std::size_t added = 0;
    if (auto name = function->find("name"); name != function->end() && name->is_string()) {
      name_ += name->get_ref<const std::string&>();
      added += name->get_ref<const std::string&>().size();
    }
    if (auto args = function->find("arguments"); args != function->end() && args->is_string()) {
      arguments_ += args->get_ref<const std::string&>();
      added += args->get_ref<const std::string&>().size();
    }
    return added;
  }

  // False when a complete tagged call has been found.
  bool content(const std::string& piece) {
    reply_text_ += piece;
    const std::size_t open = reply_text_.find(kOpenTag);
    if (open == std::string::npos) {
      emit_("ai-chunk", nlohmann::json(piece));
      text_shown_ = true;
      shown_upto_ = reply_text_.size();
      return true;
    }
    if (open > shown_upto_) {
      emit_("ai-chunk", nlohmann::json(reply_text_.substr(shown_upto_, open - shown_upto_)));
      text_shown_ = true;
      shown_upto_ = open;
    }
    if (reply_text_.find(kCloseTag) != std::string::npos) {
      if (auto call = extract_tool_call_blocks(reply_text_)) {
        tagged_ = std::move(call);
        return false;
      }
    }
    return true;
  }

  StreamLines lines_;
  const EventSender& emit_;
  std::string reply_text_;
  std::size_t shown_upto_ = 0;
  bool text_shown_ = false;
  bool delta_seen_ = false;
  bool finished_ = false;    // a done chunk (the finish record) arrived
  bool error_sent_ = false;
  std::string id_, name_, arguments_;
  std::optional<ToolCall> tagged_;
};

}  // namespace

void log_idle_timeout(std::chrono::milliseconds idle_limit) {
  fmt::print(stderr, "[agent] stream idle timeout after {}s \u2014 the reply was cut off\n",
             std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count());
}

void log_reply_ending(const ReplyEnding& ending, std::chrono::milliseconds idle_limit) {
  using Way = ReplyEnding::Way;
  switch (ending.way) {
    case Way::finish_record:
    case Way::body_end:
    case Way::error_record: return;
    case Way::broken_body: fmt::print(stderr, "[agent] stream read error: {}\n", ending.detail); return;
    case Way::idle: log_idle_timeout(idle_limit); return;
    case Way::line_too_long: std::fputs("[agent] stream line too long \u2014 stopped reading\n", stderr); return;
    case Way::too_large: std::fputs("[agent] reply past its bound \u2014 stopped reading\n", stderr); return;
    case Way::unreadable: std::fputs("[agent] the reply held no record of the stream\n", stderr); return;
  }
}

ReplyOutcome read_reply_from(const std::function<Result<BodyRead>()>& next, std::string_view provider,
                             const EventSender& emit, std::chrono::milliseconds idle_limit, std::size_t max_line,
                             std::size_t max_kept) {
  Reply reply(provider, emit);
  const ReplyEnding ending =
      read_reply_lines(next, [&reply](std::string_view line) { return reply.line(line); }, max_line, max_kept);
  log_reply_ending(ending, idle_limit);
  return reply.finish(ending);
}

ReplyOutcome read_reply(HttpStream& response, std::string_view provider, const EventSender& emit,
                        std::chrono::milliseconds idle_limit) {
  return read_reply_from(body_pieces_within(response, idle_limit), provider, emit, idle_limit);
}

}  // namespace nimbrel
