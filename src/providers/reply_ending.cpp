/*
 * Drives one streamed reply from raw pieces to a single ReplyEnding. Pieces pulled from `next` are
 * fed to a LineReader, each complete line goes to `on_line`, and the first deciding result returns
 * at once. The body_pieces functions adapt an HttpStream to `next`, with or without an idle limit.
 */
#include "providers/reply_ending.h"

#include <utility>

#include "core/user_texts.h"

namespace nimbrel {

namespace {

ReplyEnding failed(ReplyEnding::Way way, std::string text, std::string detail = {}) {
  return {.way = way, .failure = std::move(text), .detail = std::move(detail)};
}

}  // namespace

ReplyEnding read_reply_lines(const std::function<Result<BodyRead>()>& next,
                             const std::function<ReplyLine(std::string_view line)>& on_line, std::size_t max_line,
                             std::size_t max_kept) {
  using Way = ReplyEnding::Way;
  // Lines are cut at LF bytes and decoded whole, so a character whose bytes
  // arrive in two reads stays intact.
  LineReader lines(max_line);
  // Tells an ordinary end of body from one in which no line was recognised, which fails as
  // unreadable.
  bool any_record = false;
  std::size_t kept = 0;
  for (;;) {
    auto read = next();
    if (!read) return failed(Way::broken_body, std::string(kReplyCutOffText), std::move(read.error()));
    if (read->kind == BodyRead::Kind::idle) return failed(Way::idle, std::string(kReplyCutOffText));
    if (read->kind == BodyRead::Kind::end) {
      if (!any_record) return failed(Way::unreadable, std::string(kReplyUnreadableText));
      return {.way = Way::body_end, .failure = std::nullopt, .detail = {}};
    }
    lines.feed(read->bytes);
    while (auto line = lines.next_line()) {
      ReplyLine step = on_line(*line);
      any_record = any_record || step.record;
      // An error record is tested before the size bound and the finish flag, so it wins when a
      // line sets several.
      if (step.error) return failed(Way::error_record, std::move(*step.error));
      kept += step.kept;
      // Exactly `max_kept` bytes still pass. A finish record that crosses the bound fails the
      // reply.
      if (kept > max_kept) return failed(Way::too_large, std::string(kReplyTooLargeText));
      if (step.stop) return {.way = Way::finish_record, .failure = std::nullopt, .detail = {}};
    }
    // Checked after the complete lines are drained, so a finish record ahead of an overlong line
    // still ends the reply well.
    if (lines.too_long()) return failed(Way::line_too_long, std::string(kLineTooLongText));
  }
}

// The returned function holds a reference, so `stream` must outlive it.
std::function<Result<BodyRead>()> body_pieces(HttpStream& stream) {
  return [&stream]() -> Result<BodyRead> {
    auto piece = stream.next_chunk();
    if (!piece) return fail(std::move(piece.error()));
    // Success without a piece is the end of the body, distinct from the error above.
    if (!*piece) return BodyRead{BodyRead::Kind::end, {}};
    return BodyRead{BodyRead::Kind::data, std::move(**piece)};
  };
}

std::function<Result<BodyRead>()> body_pieces_within(HttpStream& stream, std::chrono::milliseconds idle_limit) {
  return [&stream, idle_limit] { return stream.read_within(idle_limit); };
}

}  // namespace nimbrel
