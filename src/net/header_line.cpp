#include "net/header_line.h"

namespace nimbrel {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

HeaderLine split_header_line(std::string_view line) {
  HeaderLine out;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    // A folded line (leading blank) is refused whether or not it has a colon.
    if (!line.empty() && blank(line.front())) out.kind = HeaderLine::Kind::blank_in_name;
    return out;
  }
  out.name = line.substr(0, colon);
  if (out.name.find_first_of(" \t") != std::string_view::npos) {
    out.kind = HeaderLine::Kind::blank_in_name;
    return out;
  }
  out.kind = HeaderLine::Kind::field;
  out.value = trim_blanks(line.substr(colon + 1));
  return out;
}

bool head_has_blank_in_name(std::string_view head) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    if (at == std::string_view::npos) break;
    const std::string_view line = head.substr(start, at - start);
    if (line.empty() || line == "\r") break;  // the end of the head
    if (split_header_line(line).kind == HeaderLine::Kind::blank_in_name) return true;
  }
  return false;
}

}  // namespace nimbrel
