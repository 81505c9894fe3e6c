#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/core.h>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace nimbrel {

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& member : members) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

namespace {

// Containers may nest this deep minus one.
constexpr int kDepthLimit = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // `shape` is what the reader can use (nullptr: everything).
  Result<JsonValue> parse_document(const JsonShape* shape) {
    JsonValue value;
    if (auto r = parse_value(value, 0, shape, true); !r) return std::unexpected(std::move(r.error()));
    skip_whitespace();
    if (i_ < text_.size()) return fail(peek_error("trailing characters"));
    return value;
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }

  JsonPos pos_at(size_t index) const {
    return JsonPos{line_, static_cast<uint32_t>(index - line_start_)};
  }
  JsonPos here() const { return pos_at(i_); }

  // Failure at the last byte consumed.
  std::string error(std::string_view what) const { return fmt::format("{}{}", what, json_at(here())); }
  // Failure at the byte about to be looked at.
  std::string peek_error(std::string_view what) const {
    return fmt::format("{}{}", what, json_at(pos_at(std::min(text_.size(), i_ + 1))));
  }

  void skip_whitespace() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  Result<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail(error("EOF while parsing a value"));
      char c = text_[i_++];
      if (c != expected) return fail(error("expected ident"));
    }
    return {};
  }

  // Whether a scalar is what a reader of `shape` accepts.
  static bool fits(const JsonShape& shape, const JsonValue& value) {
    switch (shape.kind) {
      case JsonShape::Kind::any:
      case JsonShape::Kind::json_text: return true;
      case JsonShape::Kind::text: return value.kind == JsonValue::Kind::string;
      case JsonShape::Kind::boolean: return value.kind == JsonValue::Kind::boolean;
      case JsonShape::Kind::integer:
        return value.kind == JsonValue::Kind::unsigned_integer || value.kind == JsonValue::Kind::signed_integer;
      default: return false;  // a scalar where a container belongs
    }
  }

  // Parses one value into `out`. `shape` is what its reader can use (nullptr:
  // everything); with `keep` false a container keeps nothing but its kind and
  // place. Answers whether the value is certain to fail its reader.
  Result<bool> parse_value(JsonValue& out, int depth, const JsonShape* shape, bool keep) {
    if (shape != nullptr && shape->kind == JsonShape::Kind::any) shape = nullptr;
    skip_whitespace();
    if (at_end()) return fail(peek_error("EOF while parsing a value"));
    out.start = here();
    if (keep && is(shape, JsonShape::Kind::json_text)) {
      // Room for the value's own length first: the canonical text is never
      // longer, so it is written into that one buffer.
      // The walk that checks the value also notes where its larger
      // containers end, so the passes that write it skip over them in one step.
      const Mark from = mark();
      surveying_ = true;
      auto surveyed = skip_value(depth);
      surveying_ = false;
      if (!surveyed) {
        spans_.clear();
        return std::unexpected(std::move(surveyed.error()));
      }
      const Mark end = mark();
      seek(from);
      std::string canonical;
      canonical.reserve(end.at - from.at);
      auto written = write_canonical(canonical, depth);
      if (!written && disordered_) {
        // An object has its keys out of order: the value is written again,
        // every object walked for its order first (see write_canonical_object).
        disordered_ = false;
        canonical.clear();
        seek(from);
        checking_first_ = true;
        written = write_canonical(canonical, depth);
        checking_first_ = false;
      }
      spans_.clear();
      spans_.shrink_to_fit();
      if (!written) return std::unexpected(std::move(written.error()));
      seek(end);
      out.kind = JsonValue::Kind::json_text;
      out.text = json_detail::adopt_canonical(std::move(canonical));
      out.end = here();
      return false;
    }
    Result<bool> r = false;
    switch (peek()) {
      case 'n':
        ++i_;
        r = as_scalar(parse_ident("ull"));
        out.kind = JsonValue::Kind::null;
        break;
      case 't':
        ++i_;
        r = as_scalar(parse_ident("rue"));
        out.kind = JsonValue::Kind::boolean;
        out.boolean = true;
        break;
      case 'f':
        ++i_;
        r = as_scalar(parse_ident("alse"));
        out.kind = JsonValue::Kind::boolean;
        out.boolean = false;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        r = as_scalar(parse_number(out));
        break;
      case '"':
        ++i_;
        out.kind = JsonValue::Kind::string;
        r = as_scalar(parse_string(out.string));
        break;
      case '[':
        if (depth + 1 >= kDepthLimit) return fail(peek_error("recursion limit exceeded"));
        ++i_;
        out.kind = JsonValue::Kind::array;
        r = parse_array(out, depth + 1, shape, keep);
        break;
      case '{':
        if (depth + 1 >= kDepthLimit) return fail(peek_error("recursion limit exceeded"));
        ++i_;
        out.kind = JsonValue::Kind::object;
        r = parse_object(out, depth + 1, shape, keep);
        break;
      default:
        return fail(peek_error("expected value"));
    }
    if (!r) return r;
    out.end = here();
    if (out.kind == JsonValue::Kind::array || out.kind == JsonValue::Kind::object) return *r;
    return shape != nullptr && !fits(*shape, out);
  }

  static Result<bool> as_scalar(Result<void> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return false;
  }

  // A value checked for syntax and dropped. While surveying, a container of
  // kSpanMin bytes or more has its end noted; once surveyed, such a container
  // is passed over in one step (nothing in it can fail any more). Each
  // note stands for at least kSpanMin bytes, so the notes take at most a
  // quarter of the text's size.
  Result<void> skip_value(int depth) {
    skip_whitespace();
    const std::size_t at = i_;
    const bool container = !at_end() && (peek() == '{' || peek() == '[');
    if (container && !surveying_ && !spans_.empty()) {
      auto it = std::lower_bound(spans_.begin(), spans_.end(), at,
                                 [](const Span& span, std::size_t start) { return span.start < start; });
      if (it != spans_.end() && it->start == at) {
        i_ = it->end;  // the line count is off from here on, and unused: nothing fails after the survey
        return {};
      }
    }
    const std::size_t slot = spans_.size();
    if (container && surveying_) spans_.push_back({at, 0});
    JsonValue scratch;
    auto r = parse_value(scratch, depth, nullptr, false);
    if (!r) return std::unexpected(std::move(r.error()));
    if (container && surveying_) {
      if (i_ - at >= kSpanMin) spans_[slot].end = i_;
      else spans_.resize(slot);  // and what it held, all smaller
    }
    return {};
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Position of the first significant digit relative to the decimal point
  // (1 for "5", 0 for "0.5", 3 for "5e2"); 0 for a zero mantissa.
  static long long decimal_magnitude(std::string_view token) {
    long long lead = 0;
    bool seen = false;
    bool after_point = false;
    size_t k = 0;
    if (k < token.size() && token[k] == '-') ++k;
    for (; k < token.size() && token[k] != 'e' && token[k] != 'E'; ++k) {
      char c = token[k];
      if (c == '.') {
        after_point = true;
      } else if (!after_point) {
        if (seen || c != '0') {
          seen = true;
          ++lead;
        }
      } else if (!seen) {
        if (c == '0') --lead;
        else seen = true;
      }
    }
    if (!seen) return 0;
    long long exponent = 0;
    if (k < token.size()) {
      ++k;
      bool neg = false;
      if (k < token.size() && (token[k] == '+' || token[k] == '-')) neg = token[k++] == '-';
      for (; k < token.size(); ++k) {
        exponent = std::min<long long>(exponent * 10 + (token[k] - '0'), 1000000000LL);
      }
      if (neg) exponent = -exponent;
    }
    return lead + exponent;
  }

  Result<void> parse_number(JsonValue& out) {
    const size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (at_end()) return fail(error("EOF while parsing a value"));
    char first = text_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return fail(peek_error("invalid number"));
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++i_;
    } else {
      return fail(error("invalid number"));
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return fail(peek_error("EOF while parsing a value"));
      if (!is_digit(peek())) return fail(peek_error("invalid number"));
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        ++i_;
      }
      if (at_end()) return fail(error("EOF while parsing a value"));
      if (!is_digit(text_[i_++])) return fail(error("invalid number"));
      while (!at_end() && is_digit(peek())) ++i_;
    }
    std::string_view token = text_.substr(begin, i_ - begin);
    if (!is_float) {
      if (!negative) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && p == token.data() + token.size()) {
          out.kind = JsonValue::Kind::unsigned_integer;
          out.unsigned_value = v;
          return {};
        }
      } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        // "-0" becomes a floating point zero, as the established reader does.
        if (ec == std::errc() && p == token.data() + token.size() && v != 0) {
          out.kind = JsonValue::Kind::signed_integer;
          out.signed_value = v;
          return {};
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Out of range is either an overflow (refused) or an underflow (zero).
      if (decimal_magnitude(token) > 0) return fail(error("number out of range"));
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != token.data() + token.size()) {
      return fail(error("number out of range"));
    }
    out.kind = JsonValue::Kind::floating;
    out.float_value = d;
    return {};
  }

  Result<uint16_t> hex4() {
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      return fail(error("EOF while parsing a string"));
    }
    uint16_t v = 0;
    const char* p = text_.data() + i_;
    i_ += 4;
    for (int k = 0; k < 4; ++k) {
      char c = p[k];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return fail(error("invalid escape"));
      v = static_cast<uint16_t>(v * 16 + digit);
    }
    return v;
  }

  Result<void> parse_escape(std::string& out) {
    if (at_end()) return fail(error("EOF while parsing a string"));
    char c = text_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail(error("invalid escape"));
    }
    auto first = hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    uint32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (at_end()) return fail(error("EOF while parsing a string"));
      if (text_[i_++] != '\\') return fail(error("unexpected end of hex escape"));
      if (at_end()) return fail(error("EOF while parsing a string"));
      if (text_[i_++] != 'u') return fail(error("unexpected end of hex escape"));
      auto second = hex4();
      if (!second) return std::unexpected(std::move(second.error()));
      if (*second < 0xDC00 || *second > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
      n = 0x10000 + ((n - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(n));
    return {};
  }

  // Bytes are checked as UTF-8 once the closing quote has been read.
  Result<void> parse_string(std::string& out) {
    size_t run = i_;
    while (true) {
      if (at_end()) return fail(error("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        out.append(text_.substr(run, i_ - run));
        ++i_;
        if (!utf8_valid(out)) return fail(error("invalid unicode code point"));
        return {};
      }
      if (c == '\\') {
        out.append(text_.substr(run, i_ - run));
        ++i_;
        if (auto r = parse_escape(out); !r) return r;
        run = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      ++i_;
    }
  }

  static bool is(const JsonShape* shape, JsonShape::Kind kind) { return shape != nullptr && shape->kind == kind; }

  // Elements are kept while the reader can use them: all of them for `any`,
  // up to the first certain failure for a list or a positional record, none
  // for a shape that wants no array.
  Result<bool> parse_array(JsonValue& out, int depth, const JsonShape* shape, bool keep) {
    const bool record = is(shape, JsonShape::Kind::record);
    bool doomed = shape != nullptr && !record && !is(shape, JsonShape::Kind::list);
    bool storing = keep && !doomed;
    std::size_t index = 0;
    auto walked = each_element([&]() -> Result<void> {
      if (!storing) return skip_value(depth);
      // A positional record keeps one surplus element: the reader names its place.
      const bool surplus = record && index >= shape->fields.size();
      const JsonShape* element = shape == nullptr ? nullptr
                                 : record         ? (surplus ? nullptr : &shape->fields[index].shape)
                                                  : &shape->element.front();
      if (!record && shape != nullptr && shape->sink) {
        JsonValue item;
        auto r = parse_value(item, depth, element, true);
        if (!r) return std::unexpected(std::move(r.error()));
        // A doomed element goes to the sink too: its reader fails on it, and
        // the sink knows why.
        const bool refused = !shape->sink(item);
        doomed = *r || refused;
        storing = !doomed;
        ++index;
        return {};
      }
      out.items.emplace_back();
      auto r = parse_value(out.items.back(), depth, element, !surplus);
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r || surplus) doomed = true;
      storing = !doomed;
      ++index;
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (record && !doomed) {
      for (std::size_t i = index; i < shape->fields.size(); ++i) {
        if (shape->fields[i].required) return true;
      }
    }
    return doomed;
  }

  // Members are kept while the reader can use them: all of them for `any`,
  // up to the first certain failure for a map, the known keys up to the first
  // certain failure for a record, none for a shape that wants no object.
  Result<bool> parse_object(JsonValue& out, int depth, const JsonShape* shape, bool keep) {
    const bool record = is(shape, JsonShape::Kind::record);
    bool doomed = shape != nullptr && !record && !is(shape, JsonShape::Kind::map);
    bool storing = keep && !doomed;
    std::vector<bool> seen(record ? shape->fields.size() : 0, false);
    auto walked = each_member([&](std::string key, JsonPos key_end) -> Result<void> {
      JsonMember member{std::move(key), {}, key_end};
      // A map's members take its element shape; a record's take their field's below.
      const JsonShape* value_shape = is(shape, JsonShape::Kind::map) ? &shape->element.front() : nullptr;
      bool value_kept = storing;
      if (storing && record) {
        std::size_t index = 0;
        while (index < seen.size() && shape->fields[index].key != member.key) ++index;
        if (index == seen.size()) {
          value_kept = false;  // the reader skips unknown keys
        } else if (seen[index]) {
          // The reader refuses the repeat before it looks at the value.
          if (auto r = parse_value(member.value, depth, nullptr, false); !r) return std::unexpected(std::move(r.error()));
          out.members.push_back(std::move(member));
          doomed = true;
          storing = false;
          return {};
        } else {
          seen[index] = true;
          value_shape = &shape->fields[index].shape;
        }
      }
      if (!value_kept) return skip_value(depth);
      auto r = parse_value(member.value, depth, value_shape, true);
      if (!r) return std::unexpected(std::move(r.error()));
      out.members.push_back(std::move(member));
      if (*r) {
        doomed = true;
        storing = false;
      }
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (record && !doomed) {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i] && shape->fields[i].required) return true;
      }
    }
    return doomed;
  }

  // Walks an array whose `[` has been read, up to and including its `]`;
  // `element()` reads each element from the cursor.
  template <class Element>
  Result<void> each_element(Element&& element) {
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return fail(peek_error("EOF while parsing a list"));
      if (peek() == ']') {
        ++i_;
        return {};
      }
      if (!first) {
        if (peek() != ',') return fail(peek_error("expected `,` or `]`"));
        ++i_;
        skip_whitespace();
        if (at_end()) return fail(peek_error("EOF while parsing a value"));
        if (peek() == ']') return fail(peek_error("trailing comma"));
      }
      if (auto r = element(); !r) return r;
    }
  }

  // Walks an object whose `{` has been read, up to and including its `}`;
  // `member(key, key_end)` reads each member's value from the cursor.
  template <class Member>
  Result<void> each_member(Member&& member) {
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return fail(peek_error("EOF while parsing an object"));
      if (peek() == '}') {
        ++i_;
        return {};
      }
      if (!first) {
        if (peek() != ',') return fail(peek_error("expected `,` or `}`"));
        ++i_;
        skip_whitespace();
        if (at_end()) return fail(peek_error("EOF while parsing a value"));
        if (peek() == '}') return fail(peek_error("trailing comma"));
      }
      if (peek() != '"') return fail(peek_error("key must be a string"));
      key_begin_ = i_;
      ++i_;
      std::string key;
      if (auto r = parse_string(key); !r) return r;
      skip_whitespace();
      const JsonPos key_end = here();
      if (at_end()) return fail(peek_error("EOF while parsing an object"));
      if (peek() != ':') return fail(peek_error("expected `:`"));
      ++i_;
      if (auto r = member(std::move(key), key_end); !r) return r;
    }
  }

  // Appends the canonical text (see JsonText) of the value at the cursor,
  // checking it exactly as parse_value does, with the same failures.
  Result<void> write_canonical(std::string& out, int depth) {
    skip_whitespace();
    if (at_end()) return fail(peek_error("EOF while parsing a value"));
    switch (peek()) {
      case 'n':
        ++i_;
        out += "null";
        return parse_ident("ull");
      case 't':
        ++i_;
        out += "true";
        return parse_ident("rue");
      case 'f':
        ++i_;
        out += "false";
        return parse_ident("alse");
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        const std::size_t begin = i_;
        JsonValue number;
        if (auto r = parse_number(number); !r) return r;
        // An integer's own digits are already canonical (JSON has no leading
        // zeros). A float takes the writer's form unless that is longer than
        // its own spelling ("1e15", "-0"), which then stays: it reads back as
        // the same value, and the text is never longer than the one it came from.
        const std::string_view spelling = text_.substr(begin, i_ - begin);
        if (number.kind == JsonValue::Kind::floating) {
          // Formed aside first: `out` holds room for the text's own length only.
          float_form_.clear();
          append_json_float(float_form_, number.float_value);
          out.append(float_form_.size() > spelling.size() ? spelling : std::string_view(float_form_));
        } else {
          out.append(spelling);
        }
        return {};
      }
      case '"': {
        ++i_;
        std::string text;
        if (auto r = parse_string(text); !r) return r;
        append_json_quoted(out, text);
        return {};
      }
      case '[': {
        if (depth + 1 >= kDepthLimit) return fail(peek_error("recursion limit exceeded"));
        ++i_;
        out += '[';
        bool first = true;
        auto walked = each_element([&]() -> Result<void> {
          if (!first) out += ',';
          first = false;
          return write_canonical(out, depth + 1);
        });
        if (!walked) return walked;
        out += ']';
        return {};
      }
      case '{':
        if (depth + 1 >= kDepthLimit) return fail(peek_error("recursion limit exceeded"));
        ++i_;
        return write_canonical_object(out, depth + 1);
      default:
        return fail(peek_error("expected value"));
    }
  }

  // Members come out sorted by key bytes, a repeated key keeping its last
  // value. An object found out of order (and everything inside it) is first
  // walked without writing anything, to check it and see whether its keys
  // are in order (as in every canonical text); then its members are written
  // straight from the text, in order, or, when they were not, in the order of
  // their keys, found again from where each key starts. Nothing but those starts (four bytes a member) is held beside the
  // text and what is written, and each value is written once, so an object's
  // cost stays near its own size whatever its keys.
  Result<void> write_canonical_object(std::string& out, int depth) {
    const Mark from = mark();
    if (!checking_first_) {
      // Written straight through until a key is found out of order; only
      // then is the object walked as below, and what it holds with it, so an
      // object in order (the usual case) is read once.
      const std::size_t start = out.size();
      out += '{';
      std::string last_key;
      bool ordered = true;
      bool first = true;
      auto walked = each_member([&](std::string key, JsonPos) -> Result<void> {
        if (!first && !(last_key < key)) {
          ordered = false;
          return fail(std::string());
        }
        if (!first) out += ',';
        first = false;
        append_json_quoted(out, key);
        out += ':';
        last_key = std::move(key);
        return write_canonical(out, depth);
      });
      if (ordered) {
        if (!walked) return walked;
        out += '}';
        return {};
      }
      // Written again from the start of the whole value, not from here: a
      // restart at each level of objects nested out of order would write
      // the innermost once for every level around it.
      out.resize(start);
      disordered_ = true;
      return fail(std::string());
    }
    std::string last_key;
    bool ordered = true;
    bool first = true;
    auto walked = each_member([&](std::string key, JsonPos) -> Result<void> {
      if (!first && ordered && !(last_key < key)) ordered = false;
      if (ordered) last_key = std::move(key);
      first = false;
      return skip_value(depth);
    });
    if (!walked) return walked;
    const Mark end = mark();
    seek(from);
    out += '{';
    if (ordered) {
      bool written = false;
      walked = each_member([&](std::string key, JsonPos) -> Result<void> {
        if (written) out += ',';
        written = true;
        append_json_quoted(out, key);
        out += ':';
        return write_canonical(out, depth);
      });
      if (!walked) return walked;
      out += '}';
      return {};
    }
    std::vector<std::uint32_t> keys;  // where each key's quote is, from the object's start
    walked = each_member([&](std::string, JsonPos) -> Result<void> {
      keys.push_back(static_cast<std::uint32_t>(key_begin_ - from.at));
      return skip_value(depth);
    });
    if (!walked) return walked;
    // Two keys without escapes compare by their bytes as they stand.
    const auto plain_key = [&](std::uint32_t offset) -> std::optional<std::string_view> {
      const std::size_t open = from.at + offset;
      const std::string_view key = text_.substr(open + 1, json_detail::closing_quote(text_, open) - open - 1);
      if (key.find('\\') != std::string_view::npos) return std::nullopt;
      return key;
    };
    const auto key_at = [&](std::uint32_t offset) {
      const Mark back = mark();
      i_ = from.at + offset + 1;
      std::string key;
      [[maybe_unused]] auto r = parse_string(key);  // read once already
      seek(back);
      return key;
    };
    // Equal keys stay in text order, so the last of them is the one kept.
    std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto plain_a = plain_key(a), plain_b = plain_key(b);
      if (plain_a && plain_b) return *plain_a != *plain_b ? *plain_a < *plain_b : a < b;
      const std::string x = key_at(a), y = key_at(b);
      return x != y ? x < y : a < b;
    });
    bool written = false;
    for (std::size_t n = 0; n < keys.size(); ++n) {
      std::string key = key_at(keys[n]);
      if (n + 1 < keys.size() && key == key_at(keys[n + 1])) continue;
      if (written) out += ',';
      written = true;
      append_json_quoted(out, key);
      out += ':';
      i_ = from.at + keys[n] + 1;
      if (auto r = parse_string(key); !r) return r;
      skip_whitespace();
      ++i_;  // the colon
      if (auto r = write_canonical(out, depth); !r) return r;
    }
    seek(end);
    out += '}';
    return {};
  }

  // A place in the text, with what the failure positions count from.
  struct Mark {
    std::size_t at;
    uint32_t line;
    std::size_t line_start;
  };
  Mark mark() const { return {i_, line_, line_start_}; }
  void seek(const Mark& m) {
    i_ = m.at;
    line_ = m.line;
    line_start_ = m.line_start;
  }

  std::string_view text_;
  size_t i_ = 0;
  size_t key_begin_ = 0;  // the quote of the key each_member read last
  bool checking_first_ = false;  // objects are walked for their order before they are written
  bool disordered_ = false;      // the straight pass met an object out of order
  bool surveying_ = false;       // skip_value notes where larger containers end
  struct Span {
    std::size_t start;
    std::size_t end;
  };
  static constexpr std::size_t kSpanMin = 64;
  std::vector<Span> spans_;  // by start: the larger containers of the value being written
  std::string float_form_;       // the writer's form of the float being written
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

// Shortest round-trip digits in the established float form: "3.0", "0.1",
// "1e16", "1.5e-7".
std::string format_float(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// A string as a debugging literal: quoted, with quote, backslash and control
// characters escaped.
std::string debug_string(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", d);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

bool is_container(const JsonValue& v) {
  return v.kind == JsonValue::Kind::array || v.kind == JsonValue::Kind::object;
}

// A container that does not fit is refused before it is consumed; any other
// value after it has been read.
JsonPos type_error_pos(const JsonValue& v) { return is_container(v) ? v.start : v.end; }

template <class J>
J to_nlohmann_impl(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::null: return J(nullptr);
    case JsonValue::Kind::boolean: return J(value.boolean);
    case JsonValue::Kind::unsigned_integer: return J(value.unsigned_value);
    case JsonValue::Kind::signed_integer: return J(value.signed_value);
    case JsonValue::Kind::floating: return J(value.float_value);
    case JsonValue::Kind::string: return J(value.string);
    case JsonValue::Kind::array: {
      J out = J::array();
      for (const auto& item : value.items) out.push_back(to_nlohmann_impl<J>(item));
      return out;
    }
    case JsonValue::Kind::object: {
      J out = J::object();
      for (const auto& member : value.members) out[member.key] = to_nlohmann_impl<J>(member.value);
      return out;
    }
    case JsonValue::Kind::json_text: {
      auto tree = parse_json(value.text.compact());
      return tree ? to_nlohmann_impl<J>(*tree) : J(nullptr);
    }
  }
  return J(nullptr);
}

template <class J>
JsonValue from_nlohmann_impl(const J& value) {
  JsonValue out;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.kind = JsonValue::Kind::null;
      break;
    case nlohmann::json::value_t::boolean:
      out.kind = JsonValue::Kind::boolean;
      out.boolean = value.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.kind = JsonValue::Kind::unsigned_integer;
      out.unsigned_value = value.template get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      int64_t v = value.template get<int64_t>();
      if (v >= 0) {
        out.kind = JsonValue::Kind::unsigned_integer;
        out.unsigned_value = static_cast<uint64_t>(v);
      } else {
        out.kind = JsonValue::Kind::signed_integer;
        out.signed_value = v;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      out.kind = JsonValue::Kind::floating;
      out.float_value = value.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.kind = JsonValue::Kind::string;
      out.string = value.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      out.kind = JsonValue::Kind::array;
      for (const auto& item : value) out.items.push_back(from_nlohmann_impl(item));
      break;
    case nlohmann::json::value_t::binary:
      out.kind = JsonValue::Kind::array;
      for (auto byte : value.get_binary()) {
        JsonValue b;
        b.kind = JsonValue::Kind::unsigned_integer;
        b.unsigned_value = byte;
        out.items.push_back(std::move(b));
      }
      break;
    case nlohmann::json::value_t::object:
      out.kind = JsonValue::Kind::object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.members.push_back(JsonMember{it.key(), from_nlohmann_impl(it.value()), {}});
      }
      break;
  }
  return out;
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Parser(text).parse_document(nullptr); }

Result<JsonValue> parse_json(std::string_view text, const JsonShape& shape) {
  return Parser(text).parse_document(&shape);
}

Result<JsonText> canonical_json_text(std::string_view text) {
  auto value = parse_json(text, JsonShape::of(JsonShape::Kind::json_text));
  if (!value) return std::unexpected(std::move(value.error()));
  return value->text;
}

nlohmann::json to_nlohmann(const JsonValue& value) { return to_nlohmann_impl<nlohmann::json>(value); }
nlohmann::ordered_json to_nlohmann_ordered(const JsonValue& value) {
  return to_nlohmann_impl<nlohmann::ordered_json>(value);
}
JsonValue from_nlohmann(const nlohmann::json& value) { return from_nlohmann_impl(value); }
JsonValue from_nlohmann(const nlohmann::ordered_json& value) { return from_nlohmann_impl(value); }

std::string json_unexpected(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::null: return "null";
    case JsonValue::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::unsigned_integer: return fmt::format("integer `{}`", value.unsigned_value);
    case JsonValue::Kind::signed_integer: return fmt::format("integer `{}`", value.signed_value);
    case JsonValue::Kind::floating: return fmt::format("floating point `{}`", format_float(value.float_value));
    case JsonValue::Kind::string: return "string " + debug_string(value.string);
    case JsonValue::Kind::array: return "sequence";
    case JsonValue::Kind::object: return "map";
    case JsonValue::Kind::json_text: {
      auto tree = parse_json(value.text.compact());
      return tree ? json_unexpected(*tree) : "null";
    }
  }
  return "null";
}

std::string json_at(JsonPos pos) {
  if (pos.line == 0) return {};
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

std::string json_invalid_type(const JsonValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", json_unexpected(value), expected,
                     json_at(type_error_pos(value)));
}

std::string json_invalid_value(const JsonValue& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}{}", json_unexpected(value), expected, json_at(value.end));
}

std::string json_unknown_variant(const JsonValue& value, const std::vector<std::string_view>& names) {
  std::string variant = value.is_string() ? value.string : json_unexpected(value);
  std::string expected;
  if (names.empty()) {
    return fmt::format("unknown variant `{}`, there are no variants{}", variant, json_at(value.end));
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}{}", variant, expected, json_at(value.end));
}

Result<void> read_json(const JsonValue& value, std::string& out) {
  if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
  out = value.string;
  return {};
}

Result<void> read_json(const JsonValue& value, bool& out) {
  if (value.kind != JsonValue::Kind::boolean) return fail(json_invalid_type(value, "a boolean"));
  out = value.boolean;
  return {};
}

namespace {
Result<double> read_number(const JsonValue& value, std::string_view name) {
  switch (value.kind) {
    case JsonValue::Kind::unsigned_integer: return static_cast<double>(value.unsigned_value);
    case JsonValue::Kind::signed_integer: return static_cast<double>(value.signed_value);
    case JsonValue::Kind::floating: return value.float_value;
    default: return fail(json_invalid_type(value, name));
  }
}
}  // namespace

Result<void> read_json(const JsonValue& value, double& out) {
  auto v = read_number(value, "f64");
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Result<void> read_json(const JsonValue& value, float& out) {
  auto v = read_number(value, "f32");
  if (!v) return std::unexpected(std::move(v.error()));
  out = static_cast<float>(*v);
  return {};
}

Result<void> read_json(const JsonValue& value, JsonValue& out) {
  out = value;
  return {};
}

Result<void> read_json(const JsonValue& value, JsonText& out) {
  out = value.kind == JsonValue::Kind::json_text ? value.text : JsonText(to_nlohmann(value));
  return {};
}

Result<void> read_json(const JsonValue& value, nlohmann::json& out) {
  out = to_nlohmann(value);
  return {};
}

Result<void> read_json(const JsonValue& value, nlohmann::ordered_json& out) {
  out = to_nlohmann_ordered(value);
  return {};
}

namespace json_detail {

Result<uint64_t> read_unsigned(const JsonValue& value, uint64_t max, std::string_view name) {
  switch (value.kind) {
    case JsonValue::Kind::unsigned_integer:
      if (value.unsigned_value > max) return fail(json_invalid_value(value, name));
      return value.unsigned_value;
    case JsonValue::Kind::signed_integer:
      return fail(json_invalid_value(value, name));
    default:
      return fail(json_invalid_type(value, name));
  }
}

Result<int64_t> read_signed(const JsonValue& value, int64_t min, int64_t max, std::string_view name) {
  switch (value.kind) {
    case JsonValue::Kind::unsigned_integer:
      if (value.unsigned_value > static_cast<uint64_t>(max)) return fail(json_invalid_value(value, name));
      return static_cast<int64_t>(value.unsigned_value);
    case JsonValue::Kind::signed_integer:
      if (value.signed_value < min) return fail(json_invalid_value(value, name));
      return value.signed_value;
    default:
      return fail(json_invalid_type(value, name));
  }
}

}  // namespace json_detail

Result<size_t> read_json_variant(const JsonValue& value, const std::vector<std::string_view>& names,
                                 std::string_view expected) {
  if (!value.is_string()) return fail(json_invalid_type(value, expected));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value.string) return i;
  }
  return fail(json_unknown_variant(value, names));
}

void RecordReader::add(std::string key, std::function<Result<void>(const JsonValue&)> reader,
                       std::function<void()> missing_in_object, std::function<void()> fallback) {
  fields_.push_back(Field{std::move(key), std::move(reader), std::move(missing_in_object), std::move(fallback)});
}

Result<void> RecordReader::read(const JsonValue& value) {
  if (value.is_object()) return read_members(value);
  if (value.is_array()) return read_items(value);
  return fail(json_invalid_type(value, "struct " + name_));
}

Result<void> RecordReader::read_object(const JsonValue& value) {
  if (value.is_object()) return read_members(value);
  return fail(json_invalid_type(value, "struct " + name_));
}

Result<void> RecordReader::read_members(const JsonValue& value) {
  std::vector<bool> set(fields_.size(), false);
  for (const auto& member : value.members) {
    size_t index = fields_.size();
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == member.key) {
        index = i;
        break;
      }
    }
    if (index == fields_.size()) continue;
    if (set[index]) return fail(fmt::format("duplicate field `{}`{}", member.key, json_at(member.key_end)));
    if (auto r = fields_[index].reader(member.value); !r) return r;
    set[index] = true;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!set[i] && !fields_[i].fallback && !fields_[i].missing_in_object) {
      return fail(fmt::format("missing field `{}`{}", fields_[i].key, json_at(value.end)));
    }
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (set[i]) continue;
    if (fields_[i].fallback) fields_[i].fallback();
    else fields_[i].missing_in_object();
  }
  return {};
}

Result<void> RecordReader::read_items(const JsonValue& value) {
  const size_t n = fields_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i < value.items.size()) {
      if (auto r = fields_[i].reader(value.items[i]); !r) return r;
    } else if (fields_[i].fallback) {
      fields_[i].fallback();
    } else {
      return fail(fmt::format("invalid length {}, expected struct {} with {} element{}{}", i, name_, n,
                              n == 1 ? "" : "s", json_at(value.end)));
    }
  }
  if (value.items.size() > n) {
    const JsonValue& surplus = value.items[n];
    if (surplus.has_position()) {
      // The text reader stops at the first surplus element.
      return fail(fmt::format("trailing characters{}", json_at(JsonPos{surplus.start.line, surplus.start.column + 1})));
    }
    return fail(fmt::format("invalid length {}, expected fewer elements in array", value.items.size()));
  }
  return {};
}

}  // namespace nimbrel
