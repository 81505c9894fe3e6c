#pragma once
// Streamed replies are cut into lines at LF bytes first and only then decoded
// as UTF-8 (invalid bytes become U+FFFD). Decoding whole lines means a
// character split between two network reads is never damaged. Well-formed
// lines (nearly all of them) are handed out as views of the bytes received,
// checked eight ASCII bytes at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The longest line any reader of a provider's, an agent's or a peer's stream
// holds: 16 MiB, far above any real event or message (a screenshot in base64
// is a few MiB). A line that grows past it without a line feed ends the
// stream with kLineTooLongText, so one line can never take any amount of
// memory it likes.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
inline constexpr std::string_view kLineTooLongText =
    "The reply held a line longer than 16 MiB, so reading stopped.";

class LineReader {
 public:
  explicit LineReader(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Appends bytes as they arrive from the network. Once a line has grown
  // past the limit, nothing more is kept.
  void feed(std::string_view bytes);

  // The next complete line without its LF, decoded with replacement; nullopt
  // until another LF has arrived, and for good once a line was too long.
  // Nothing is trimmed here. The view points into the reader (no copy for a
  // well-formed line) and stays valid until the next call of any member.
  std::optional<std::string_view> next_line();

  // A line grew past the limit: the reader has dropped what it held and the
  // stream must end with kLineTooLongText.
  bool too_long() const { return too_long_; }

  // Bytes after the last LF. When the body ends they are dropped: an event
  // without its closing LF is incomplete.
  std::size_t pending_bytes() const { return buffer_.size() - start_; }

  void clear();

 private:
  void give_up();

  std::size_t max_line_;
  bool too_long_ = false;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the unfinished line
  std::size_t scan_ = 0;   // bytes before this offset hold no LF
  std::string decoded_;    // the last line, when it needed replacement characters
};

// The payload of a server-sent "data: " line: the line is trimmed of Unicode
// white space (a CR included); lines shorter than 6 bytes or not beginning with
// "data: " (one blank) give nullopt. The view points into `line`.
std::optional<std::string_view> sse_data(std::string_view line);

// One record of a newline-delimited JSON stream: the trimmed line, or nullopt
// for a blank one. The view points into `line`.
std::optional<std::string_view> ndjson_record(std::string_view line);

}  // namespace nimbrel
