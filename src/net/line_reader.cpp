#include "net/line_reader.h"

#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace nimbrel {

void LineReader::feed(std::string_view bytes) {
  if (too_long_) return;
  // Drop consumed lines once they make up most of the buffer, so a long stream
  // costs amortised constant time per byte and holds about one unfinished line.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  // Bytes without a line feed only lengthen the unfinished line: past the
  // limit they are never stored.
  if (bytes.find('\n') == std::string_view::npos && pending_bytes() + bytes.size() > max_line_) {
    give_up();
    return;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> LineReader::next_line() {
  if (too_long_) return std::nullopt;
  const char* base = buffer_.data();
  const void* lf = std::memchr(base + scan_, '\n', buffer_.size() - scan_);
  if (lf == nullptr) {
    scan_ = buffer_.size();
    if (pending_bytes() > max_line_) give_up();
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  if (end - start_ > max_line_) {
    give_up();
    return std::nullopt;
  }
  const std::string_view line(base + start_, end - start_);
  // The bytes stay in place until the next feed(), which drops them.
  start_ = end + 1;
  scan_ = start_;
  if (utf8_valid(line)) return line;
  decoded_ = utf8_lossy(line);
  return std::string_view(decoded_);
}

void LineReader::give_up() {
  too_long_ = true;
  std::string().swap(buffer_);
  std::string().swap(decoded_);
  start_ = scan_ = 0;
}

void LineReader::clear() {
  buffer_.clear();
  start_ = scan_ = 0;
  too_long_ = false;
}

std::optional<std::string_view> sse_data(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  const std::string_view text = trim(line);
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  return text.substr(kPrefix.size());
}

std::optional<std::string_view> ndjson_record(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace nimbrel
