/*
 * Splits a header line into name and value views and decides whether the request that carries it
 * can be accepted. split_header_line judges a line by itself; HeaderReader adds the one rule that
 * needs memory across lines, so a fresh reader belongs to each head. head_has_blank_in_name runs
 * such a reader over a whole head. The views in a result point into the caller's text and copy
 * nothing.
 */
#include "net/header_line.h"

#include <algorithm>
#include <utility>

namespace nimbrel {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// A field name is a token: letters, digits and these marks.
bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// A control character other than a tab (a trailing CR LF aside).
bool has_control(std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  // One CR is removed, not several: in "x\r\r\n" the first CR stays and counts as a control
  // character.
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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
  // The name is tested untrimmed, so the blank in "Host : x" fails here, while has_control covers
  // the value as well.
  if (!std::ranges::all_of(out.name, token_char) || has_control(line)) {
    out.kind = HeaderLine::Kind::blank_in_name;
    return out;
  }
  out.kind = HeaderLine::Kind::field;
  out.value = trim_blanks(line.substr(colon + 1));
  return out;
}

HeaderLine HeaderReader::next(std::string_view line) {
  HeaderLine out = split_header_line(line);
  if (out.kind != HeaderLine::Kind::field) return out;
  bool* seen = same_name(out.name, "content-length")      ? &length_seen_
               : same_name(out.name, "transfer-encoding") ? &coding_seen_
                                                          : nullptr;
  // exchange sets the flag and yields its old state: the first Content-Length finds false and
  // passes, the second finds true and is refused.
  if (seen != nullptr && std::exchange(*seen, true)) out.kind = HeaderLine::Kind::blank_in_name;
  return out;
}

bool head_has_blank_in_name(std::string_view head) {
  HeaderReader reader;
  // The search starts at the first LF, which skips the request line.
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    if (at == std::string_view::npos) break;
    const std::string_view line = head.substr(start, at - start);
    if (line.empty() || line == "\r") break;  // the end of the head
    if (reader.next(line).kind != HeaderLine::Kind::field) return true;
  }
  return false;
}

}  // namespace nimbrel
