#pragma once
// JSON text writers that never throw.
//
// Compact form: no white space at all ("{\"a\":[1,2]}"). Pretty form: two
// spaces per level, "key": value, each member or element on its own line,
// empty containers as "{}" and "[]", no line end after the last brace.
// Strings escape only what JSON requires (quotation mark, reverse solidus,
// control characters as \n, \t, ... or \u00XX); everything else, U+007F and
// "/" included, is written as it is. Invalid UTF-8 in a string is written
// with U+FFFD for each ill-formed subpart. Floating point numbers use the
// shortest text that reads back to the same value, with ".0" on whole values
// ("1.0", "0.0001", "1e+16", "1e-05"); NaN and infinities are written null.
// Object members come out in the value's own order: sorted keys for
// nlohmann::json, insertion (field) order for nlohmann::ordered_json.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

std::string to_json_text(const nlohmann::json& value, bool pretty = false);
std::string to_json_text(const nlohmann::ordered_json& value, bool pretty = false);
// Appends the text of `value` as it stands `depth` levels deep in a pretty
// text (the first line is not indented: the caller puts it in place).
void append_json_text(std::string& out, const nlohmann::ordered_json& value, bool pretty, int depth);

// One JSON string literal, quotes included, escaped as above.
std::string json_quote(std::string_view text);
void append_json_quoted(std::string& out, std::string_view text);
// One floating point number in the form above.
void append_json_float(std::string& out, double value);

// A container written piece by piece in the forms above, for texts that embed
// values already held as text (JsonText). The constructor writes the opening
// bracket of a container that stands `depth` levels deep; `item()` starts an
// array element and `key()` an object member, after which the caller appends
// the value as it stands `depth + 1` levels deep; `close()` ends it.
class JsonContainerText {
 public:
  JsonContainerText(std::string& out, char open, bool pretty, int depth);
  void item();
  void key(std::string_view key);
  void close();

 private:
  std::string& out_;
  char close_;
  bool pretty_;
  int depth_;
  bool empty_ = true;
};

}  // namespace nimbrel
