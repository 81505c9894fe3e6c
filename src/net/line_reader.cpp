#include "net/line_reader.h"

#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace nimbrel {

void LineReader::feed(std::string_view bytes) {
  // Drop consumed lines once they make up most of the buffer, so a long stream
  // costs amortised constant time per byte and holds about one unfinished line.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> LineReader::next_line() {
  const char* base = buffer_.data();
  const void* lf = std::memchr(base + scan_, '\n', buffer_.size() - scan_);
  if (lf == nullptr) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  const std::string_view line(base + start_, end - start_);
  // The bytes stay in place until the next feed(), which drops them.
  start_ = end + 1;
  scan_ = start_;
  if (utf8_valid(line)) return line;
  decoded_ = utf8_lossy(line);
  return std::string_view(decoded_);
}

void LineReader::clear() {
  buffer_.clear();
  start_ = scan_ = 0;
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
