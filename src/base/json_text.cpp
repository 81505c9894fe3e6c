#include "base/json_text.h"

#include <cmath>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel {

namespace json_detail {
JsonText adopt_canonical(std::string canonical) {
  return JsonText(std::make_shared<const std::string>(std::move(canonical)));
}

std::size_t closing_quote(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  for (; text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i;
}
}  // namespace json_detail

JsonText::JsonText(const nlohmann::json& value) : text_(std::make_shared<const std::string>(to_json_text(value))) {}

// The compact text is re-indented token by token: strings are copied as they
// are, and only the structural characters outside them change the layout.
void JsonText::append_pretty(std::string& out, int depth) const { append_pretty_json_text(out, compact(), depth); }

void append_pretty_json_text(std::string& out, std::string_view text, int depth) {
  auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = json_detail::closing_quote(text, i);
        break;
      case '[':
      case '{':
        if (text[i + 1] == ']' || text[i + 1] == '}') {  // an empty container stays "[]" or "{}"
          ++i;
          break;
        }
        out.append(text.substr(run, i + 1 - run));
        newline(++depth);
        run = i + 1;
        break;
      case ']':
      case '}':
        out.append(text.substr(run, i - run));
        newline(--depth);
        run = i;
        break;
      case ',':
        out.append(text.substr(run, i + 1 - run));
        newline(depth);
        run = i + 1;
        break;
      case ':':
        out.append(text.substr(run, i + 1 - run));
        out += ' ';
        run = i + 1;
        break;
      default:
        break;
    }
  }
  out.append(text.substr(run));
}

nlohmann::json JsonText::value() const {
  auto tree = parse_json(compact());
  return tree ? to_nlohmann(*tree) : nlohmann::json(nullptr);
}

namespace {

bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Two number spellings read as the same value of the same kind.
bool same_number(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto x = parse_json(a);
  const auto y = parse_json(b);
  if (!x || !y || x->kind != y->kind) return false;
  switch (x->kind) {
    case JsonValue::Kind::unsigned_integer: return x->unsigned_value == y->unsigned_value;
    case JsonValue::Kind::signed_integer: return x->signed_value == y->signed_value;
    case JsonValue::Kind::floating:
      return x->float_value == y->float_value && std::signbit(x->float_value) == std::signbit(y->float_value);
    default: return false;
  }
}

}  // namespace

// Both texts are canonical but for the spelling of their floats, so they are
// walked side by side: strings and structure must match byte for byte, and
// numbers by value.
bool JsonText::operator==(const JsonText& other) const {
  const std::string_view a = compact();
  const std::string_view b = other.compact();
  if (a == b) return true;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == '"') {
      if (b[j] != '"') return false;
      const std::size_t end_a = json_detail::closing_quote(a, i) + 1;
      const std::size_t end_b = json_detail::closing_quote(b, j) + 1;
      if (a.substr(i, end_a - i) != b.substr(j, end_b - j)) return false;
      i = end_a;
      j = end_b;
    } else if (in_number(a[i]) && in_number(b[j])) {
      std::size_t end_a = i;
      std::size_t end_b = j;
      while (end_a < a.size() && in_number(a[end_a])) ++end_a;
      while (end_b < b.size() && in_number(b[end_b])) ++end_b;
      if (!same_number(a.substr(i, end_a - i), b.substr(j, end_b - j))) return false;
      i = end_a;
      j = end_b;
    } else {
      if (a[i] != b[j]) return false;
      ++i;
      ++j;
    }
  }
  return i == a.size() && j == b.size();
}

bool JsonText::operator==(const nlohmann::json& value) const { return *this == JsonText(value); }

}  // namespace nimbrel
