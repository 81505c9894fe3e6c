/*
 * Finds the tool call a model wrote as plain text and turns it into a ToolCall.
 * extract_tool_call_blocks takes the text between the first pair of tags; when that gives no call,
 * parse_tool_call tries the opening braces of the whole reply from left to right. Both pass their
 * piece through read_candidate, which drops a code fence and then tries looser readings of the
 * JSON, and call_from_value decides whether the value is a call. The pieces are views into the
 * caller's reply, and no state is kept between calls.
 */
#include "agent/tagged_calls.h"

#include <cstddef>
#include <string>

#include "agent/utf8_scan.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace nimbrel {
namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
// The quotes are part of the pattern, so the bare word tool in a sentence does not start a search.
constexpr std::string_view kQuotedToolKey = "\"tool\"";
constexpr std::string_view kFence = "```";

bool white_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c = agent_detail::decode_utf8_at(text, at, length);
  return c && is_unicode_white_space(*c);
}

std::optional<nlohmann::json> parse_strict(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return to_nlohmann(*parsed);
}

// Walks JSON text keeping track of string literals and their escapes.
struct StringTracker {
  bool in_string = false;
  bool escaped = false;
};

// Doubles a backslash inside a string when the next character makes no JSON escape: "C:\Users"
// becomes "C:\\Users", because \U is no escape, while \n and an already doubled backslash stay as
// they are. Text outside strings is copied unchanged.
std::string repair_backslashes(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  StringTracker s;
  for (char c : t) {
    if (!s.in_string) {
      if (c == '"') s.in_string = true;
      out.push_back(c);
      continue;
    }
    if (s.escaped) {
      s.escaped = false;
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': case 'u':
          break;
        default:
          // Not a JSON escape: the backslash already written becomes a literal one.
          out.push_back('\\');
      }
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      s.escaped = true;
    } else if (c == '"') {
      s.in_string = false;
    }
    out.push_back(c);
  }
  return out;
}

// Net counts of square and curly brackets outside strings (not a stack).
void count_open_brackets(std::string_view t, long long& squares, long long& braces) {
  squares = 0;
  braces = 0;
  StringTracker s;
  for (char c : t) {
    if (s.in_string) {
      if (s.escaped) {
        s.escaped = false;
      } else if (c == '\\') {
        s.escaped = true;
      } else if (c == '"') {
        s.in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': s.in_string = true; break;
      case '[': ++squares; break;
      case ']': --squares; break;
      case '{': ++braces; break;
      case '}': --braces; break;
      default: break;
    }
  }
}

// The strict parse comes first, so well-formed JSON is never altered by the repairs.
std::optional<nlohmann::json> read_candidate(std::string_view text) {
  const std::string_view inner = strip_code_fence(text);
  if (auto value = parse_strict(inner)) return value;
  return extract_json_object(inner);
}

// The call held by `value`, when its `tool` member is a text (non-empty when
// `need_name` is set).
std::optional<ToolCall> call_from_value(const nlohmann::json& value, std::string_view before, bool need_name) {
  if (!value.is_object()) return std::nullopt;
  const auto tool = value.find("tool");
  if (tool == value.end() || !tool->is_string()) return std::nullopt;
  const auto& name = tool->get_ref<const std::string&>();
  if (need_name && name.empty()) return std::nullopt;
  ToolCall call;
  call.name = name;
  call.preamble = std::string(trim_lenient(before));
  const auto args = value.find("args");
  // A call without args gets an empty object; args of any other JSON type is passed on as it is.
  call.args = args == value.end() ? nlohmann::json::object() : *args;
  return call;
}

}  // namespace

std::string_view trim_lenient(std::string_view text) {
  std::size_t start = 0;
  std::size_t length = 0;
  while (start < text.size() && white_at(text, start, length)) start += length;
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over at most three continuation bytes to the start of the last character. For
    // U+3000, bytes E3 80 80, first goes from end-1 to end-3; the decoded length of 3 must then
    // reach exactly to end, or trimming stops.
    std::size_t first = end - 1;
    while (first > start && end - first < 4 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
    if (!white_at(text, first, length) || first + length != end) break;
    end = first;
  }
  return text.substr(start, end - start);
}

std::string_view strip_code_fence(std::string_view text) {
  std::string_view t = trim_lenient(text);
  if (t.size() < kFence.size() || !t.starts_with(kFence)) return t;
  t.remove_prefix(kFence.size());
  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (!t.empty() && is_ascii_letter(t.front())) t.remove_prefix(1);
  while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
  while (!t.empty() && t.front() == '\r') t.remove_prefix(1);
  // The closing fence is optional, since a reply may be cut off before it.
  if (t.size() >= kFence.size() && t.ends_with(kFence)) t.remove_suffix(kFence.size());
  return trim_lenient(t);
}

std::optional<nlohmann::json> extract_json_object(std::string_view text) {
  const std::string_view t = trim_lenient(text);
  if (auto value = parse_strict(t)) return value;
  std::string repaired = repair_backslashes(t);
  if (repaired != t) {
    if (auto value = parse_strict(repaired)) return value;
  }
  if (t.empty()) return std::nullopt;
  long long squares = 0;
  long long braces = 0;
  count_open_brackets(t, squares, braces);
  if (squares <= 0 && braces <= 0) return std::nullopt;
  // Arrays are closed before objects: {"args":{"keys":[1 counts one square and two braces, so ]}}
  // is added.
  if (squares > 0) repaired.append(static_cast<std::size_t>(squares), ']');
  if (braces > 0) repaired.append(static_cast<std::size_t>(braces), '}');
  return parse_strict(repaired);
}

std::optional<ToolCall> parse_tool_call(std::string_view reply) {
  // Positions after the last quoted key cannot start a call object.
  const std::size_t last_key = reply.rfind(kQuotedToolKey);
  if (last_key == std::string_view::npos) return std::nullopt;
  // An outer object that is no call does not end the search: the braces inside it are tried next.
  for (std::size_t i = 0; i <= last_key; ++i) {
    if (reply[i] != '{') continue;
    // If the braces never balance, the candidate runs to the end of the reply, so that
    // extract_json_object can still close a call that was cut off.
    std::size_t end = reply.size();
    long long depth = 0;
    for (std::size_t k = i; k < reply.size(); ++k) {
      if (reply[k] == '{') {
        ++depth;
      } else if (reply[k] == '}' && --depth == 0) {
        end = k + 1;
        break;
      }
    }
    const auto value = read_candidate(reply.substr(i, end - i));
    if (!value) continue;
    if (auto call = call_from_value(*value, reply.substr(0, i), true)) return call;
  }
  return std::nullopt;
}

std::optional<ToolCall> extract_tool_call_blocks(std::string_view reply) {
  const std::size_t open = reply.find(kOpenTag);
  if (open == std::string_view::npos) return parse_tool_call(reply);
  const std::size_t inner_start = open + kOpenTag.size();
  const std::size_t close = reply.find(kCloseTag, inner_start);
  if (close == std::string_view::npos) return parse_tool_call(reply);
  const auto value = read_candidate(reply.substr(inner_start, close - inner_start));
  if (!value) return parse_tool_call(reply);
  // Inside tags an empty name is accepted; the fallback search demands a non-empty one.
  if (auto call = call_from_value(*value, reply.substr(0, open), false)) return call;
  return parse_tool_call(reply);
}

}  // namespace nimbrel
