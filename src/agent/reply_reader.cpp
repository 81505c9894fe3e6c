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
  Reply(std::string_view provider, const EventSender& emit) : provider_(provider), emit_(emit) {}

  // Handles one line; false when reading must stop.
  bool line(std::string_view raw) {
    const std::string_view text = trim(raw);
    if (text.empty()) return true;
    auto chunk = stream_chunk_from_line(text, provider_);
    if (!chunk) return true;
    if (chunk->error) {
      // A record that says nothing still ends the reply with a sentence.
      failed(trim(*chunk->error).empty() ? std::string(kReplyCutOffText) : *chunk->error);
      return false;
    }
    if (chunk->message) {
      if (chunk->message->tool_call_delta) gather_delta(*chunk->message->tool_call_delta);
      if (chunk->message->content && !chunk->message->content->empty()) {
        if (!content(*chunk->message->content)) return false;
      }
    }
    if (chunk->is_done()) finished_ = true;
    return !finished_;
  }

  // Sends "ai-error" once for this reply.
  void failed(std::string text) {
    if (error_sent_) return;
    error_sent_ = true;
    emit_("ai-error", nlohmann::json(std::move(text)));
  }

  ReplyOutcome finish() {
    ReplyOutcome out;
    if (tagged_) {
      out.call = std::move(tagged_);
    } else if (delta_seen_ && !name_.empty()) {
      // A native call runs only with its whole arguments: a stream that broke
      // off inside them must not act on a part (a cut click_at would click
      // at 0, 0). Arguments that form one JSON object are whole even when
      // the finish record never came; no arguments at all count as {} only
      // after a finish record.
      auto args = nlohmann::json::parse(arguments_, nullptr, false);
      if (!args.is_object() && !(finished_ && trim(arguments_).empty())) {
        failed(std::string(kReplyCutOffText));
        out.call_cut = true;
        out.reply_text = std::move(reply_text_);
        out.text_shown = text_shown_;
        return out;
      }
      ToolCall call;
      call.name = name_;
      call.args = args.is_object() ? std::move(args) : nlohmann::json::object();
      call.id = id_.empty() ? uuid_v4() : id_;
      out.call = std::move(call);
    } else {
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
    out.text_shown = text_shown_;
    return out;
  }

 private:
  void gather_delta(const nlohmann::json& delta) {
    delta_seen_ = true;
    if (!delta.is_object()) return;
    if (auto id = delta.find("id"); id != delta.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      id_ = id->get<std::string>();
    }
    auto function = delta.find("function");
    if (function == delta.end() || !function->is_object()) return;
    if (auto name = function->find("name"); name != function->end() && name->is_string()) {
      name_ += name->get_ref<const std::string&>();
    }
    if (auto args = function->find("arguments"); args != function->end() && args->is_string()) {
      arguments_ += args->get_ref<const std::string&>();
    }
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

  std::string provider_;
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
  fmt::print(stderr, "[agent] stream idle timeout after {}s \u2014 treating as done\n",
             std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count());
}

ReplyOutcome read_reply_from(const std::function<Result<BodyRead>()>& next, std::string_view provider,
                             const EventSender& emit, std::chrono::milliseconds idle_limit, std::size_t max_line) {
  Reply reply(provider, emit);
  // Lines are cut at LF bytes and decoded whole, so a character whose bytes
  // arrive in two reads stays intact.
  LineReader lines(max_line);
  for (bool reading = true; reading;) {
    auto read = next();
    if (!read) {
      std::fprintf(stderr, "[agent] stream read error: %s\n", read.error().c_str());
      reply.failed(std::string(kReplyCutOffText));
      break;
    }
    if (read->kind == BodyRead::Kind::idle) {
      log_idle_timeout(idle_limit);
      break;
    }
    if (read->kind == BodyRead::Kind::end) break;
    lines.feed(read->bytes);
    while (auto line = lines.next_line()) {
      if (!reply.line(*line)) {
        reading = false;
        break;
      }
    }
    if (reading && lines.too_long()) {
      std::fputs("[agent] stream line too long \u2014 stopped reading\n", stderr);
      reply.failed(std::string(kLineTooLongText));
      break;
    }
  }
  return reply.finish();
}

ReplyOutcome read_reply(HttpStream& response, std::string_view provider, const EventSender& emit,
                        std::chrono::milliseconds idle_limit) {
  return read_reply_from([&] { return response.read_within(idle_limit); }, provider, emit, idle_limit);
}

}  // namespace nimbrel
