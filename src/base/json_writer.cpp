/*
 * Turns nlohmann values into JSON text by appending to one output string. The public value writers
 * all lead to write_value, which walks the tree recursively and hands strings to append_quoted and
 * doubles to append_float. JsonContainerText offers a second route for callers that write a
 * container piece by piece, and it shares the quoting and line-break helpers so that the layout is
 * the same. On that route an item or key call comes before each value, and close comes last.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/utf8.h"

namespace nimbrel {

namespace {

void append_quoted(std::string& out, std::string_view raw) {
  // Must live as long as the view below, which points into it after a repair. Valid text is used
  // in place without a copy.
  std::string repaired;
  std::string_view text = raw;
  if (!utf8_valid(raw)) {
    repaired = utf8_lossy(raw);
    text = repaired;
  }
  out += '"';
  std::size_t run = 0;  // start of the bytes written as they are, appended in one go
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned, so that bytes of multi-byte characters count as 0x80 or more and pass
    // through as they are instead of looking like control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Shortest round-trip digits; fixed notation while the decimal point sits
// between 4 places left of the first digit and 16 places right of it,
// scientific with a signed two-digit-minimum exponent otherwise.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero compares equal to minus zero, so only the sign bit can keep the two apart in the text.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // The scientific form has an exponent for a value of any size, so the digits and the place of
  // the point can be taken from it separately.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  // The number of digits before the decimal point. 123.45 arrives as 1.2345e+02, so digits is
  // 12345, exp10 is 2 and decpt is 3, which splits it into 123 and 45.
  const int decpt = exp10 + 1;
  const int length = static_cast<int>(digits.size());
  // At the limits, 0.0001 has decpt -3 and gets three zeros after the point, while 0.00001 has
  // decpt -4 and becomes 1e-05. 1e15 has decpt 16 and is written out, while 1e16 has decpt 17 and
  // becomes 1e+16.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= length) {
      // No digits are left for a fraction: 1500 has digits 15 and decpt 4, so two zeros are added
      // and the text is 1500.0.
      out += digits;
      out.append(static_cast<size_t>(decpt - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<size_t>(decpt));
    }
    return;
  }
  out += digits[0];
  if (length > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{:02}", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// One body serves both the sorted and the ordered JSON type, which share their value_t. The depth
// is that of the value itself: its entries stand one level deeper and its closing bracket returns
// to it.
template <class J>
void write_value(std::string& out, const J& value, bool pretty, int depth) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += fmt::format("{}", value.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += fmt::format("{}", value.template get<uint64_t>());
      return;
    case value_t::number_float:
      append_float(out, value.template get<double>());
      return;
    case value_t::string:
      append_quoted(out, value.template get_ref<const std::string&>());
      return;
    // Written as an array of byte values, so the bytes 1 and 255 give [1,255]. Empty data takes no
    // early return here, so first also guards the line break before the closing bracket.
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        if (pretty) newline(out, depth + 1);
        out += fmt::format("{}", byte);
        first = false;
      }
      if (pretty && !first) newline(out, depth);
      out += ']';
      return;
    }
    case value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        if (pretty) newline(out, depth + 1);
        write_value(out, item, pretty, depth + 1);
        first = false;
      }
      if (pretty) newline(out, depth);
      out += ']';
      return;
    }
    case value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // An iterator is used because a range loop over an object gives the values without their
      // keys.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        if (pretty) newline(out, depth + 1);
        append_quoted(out, it.key());
        out += pretty ? ": " : ":";
        write_value(out, it.value(), pretty, depth + 1);
        first = false;
      }
      if (pretty) newline(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_json_text(const nlohmann::json& value, bool pretty) {
  std::string out;
  write_value(out, value, pretty, 0);
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value, bool pretty) {
  std::string out;
  write_value(out, value, pretty, 0);
  return out;
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, bool pretty, int depth) {
  write_value(out, value, pretty, depth);
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_json_quoted(std::string& out, std::string_view text) { append_quoted(out, text); }

void append_json_float(std::string& out, double value) { append_float(out, value); }

// Holds a reference to out, which must outlive this object. The caller appends its values to the
// same string between calls.
JsonContainerText::JsonContainerText(std::string& out, char open, bool pretty, int depth)
    : out_(out), close_(open == '[' ? ']' : '}'), pretty_(pretty), depth_(depth) {
  out_ += open;
}

void JsonContainerText::item() {
  // The comma goes in front of each entry but the first, so nobody has to know which entry is the
  // last.
  if (!empty_) out_ += ',';
  if (pretty_) newline(out_, depth_ + 1);
  empty_ = false;
}

void JsonContainerText::key(std::string_view key) {
  item();
  append_quoted(out_, key);
  out_ += pretty_ ? ": " : ":";
}

void JsonContainerText::close() {
  // Without entries there is no line break, so the pretty form stays [] or {}.
  if (pretty_ && !empty_) newline(out_, depth_);
  out_ += close_;
}

}  // namespace nimbrel
