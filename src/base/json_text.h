#pragma once
// A JSON value held as its compact canonical text instead of a tree.
//
// The canonical text is what the JSON writer (json_writer.h) gives in compact
// form for the value as nlohmann::json holds it: object keys in ascending byte
// order, a repeated key's last value, integers as they are, other numbers in
// the writer's float form ("1.0", "-0.0", "1e+16"), strings escaped only where
// JSON requires it. A text made from a text (the strict reader) differs in one
// way: a float whose writer's form is longer than its own spelling keeps that
// spelling ("1e15", not "1000000000000000.0"; "-0", not "-0.0"), so that it is
// never longer than the text it came from. Comparison is therefore by value,
// each number compared as the value it reads as. The text can be stored,
// compared, re-indented and embedded in a larger text without a tree, which
// would take many times the text's size for many small values.
//
// The text is shared between copies (it never changes), so copies are cheap.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

class JsonText;

namespace json_detail {
// Takes a text the strict reader has already made canonical.
JsonText adopt_canonical(std::string canonical);
// The place of the quote that closes the string opening at `open` in a
// canonical text.
std::size_t closing_quote(std::string_view text, std::size_t open);
}  // namespace json_detail

// Appends the writer's pretty form of the value whose compact canonical text
// is `compact`, as JsonText::append_pretty does.
void append_pretty_json_text(std::string& out, std::string_view compact, int depth);

class JsonText {
 public:
  JsonText() = default;  // null
  JsonText(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null, as nlohmann::json takes it
  // Any value, as the writer writes it (so NaN and infinities become null).
  JsonText(const nlohmann::json& value);  // NOLINT(google-explicit-constructor): a value in another form

  // The compact canonical text ("null" for a default JsonText).
  std::string_view compact() const { return text_ ? std::string_view(*text_) : std::string_view("null"); }

  // Appends the writer's pretty form of the value as it stands `depth` levels
  // deep in a pretty text (the first line is not indented), re-indenting the
  // compact text without building a tree.
  void append_pretty(std::string& out, int depth) const;

  // The value as a tree, for the few places that must look inside it.
  nlohmann::json value() const;

  // Whether both hold the same value: 1 and 1.0 differ, as do 0.0 and -0.0,
  // while 1e15 and 1000000000000000.0 are the same.
  bool operator==(const JsonText& other) const;
  bool operator==(const nlohmann::json& value) const;
  bool operator==(std::nullptr_t) const { return compact() == "null"; }

 private:
  friend JsonText json_detail::adopt_canonical(std::string canonical);
  explicit JsonText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::shared_ptr<const std::string> text_;
};

}  // namespace nimbrel
