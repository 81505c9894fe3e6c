#pragma once
// Strict JSON record reader.
//
// `parse_json` turns a text into a `JsonValue` tree that keeps every object
// member in text order, repeats included, and remembers where each value sits
// so that failures can say " at line L column C". A value built from an
// already parsed nlohmann::json (`from_nlohmann`) has no positions and its
// failures carry no suffix.
//
// Typed reading goes through `read_json(const JsonValue&, T&)` overloads:
// strings, booleans, every integer width (range-checked, a number written with
// a fraction or exponent is refused), double/float, std::optional (null ->
// empty), std::vector, std::map<std::string, T> (a repeated key keeps its last
// value), JsonValue and nlohmann::json (any value). A record adds its own
// overload in namespace nimbrel, usually with `RecordReader`:
//
//   Result<void> read_json(const JsonValue& v, RemoteHermes& out) {
//     RecordReader r("RemoteHermes");
//     r.field("host", out.host, std::string());      // missing -> default
//     r.field("port", out.port, uint16_t{22});
//     r.field("user", out.user);                     // required
//     return r.read(v);
//   }
//
// Failure texts follow the established JSON-record wording: "missing field `x`",
// "duplicate field `x`", "invalid type: string \"x\", expected u32",
// "invalid value: integer `-1`, expected u32", "invalid length 2, expected
// struct Task with 6 elements", "trailing characters", "EOF while parsing an
// object", each followed by " at line L column C" when the value came from text.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/result.h"

namespace nimbrel {

// A place in the source text, in the JSON reader's convention: line counted
// from 1, column = bytes from the start of the line up to and including the
// last byte consumed. Line 0 means "no source text".
struct JsonPos {
  uint32_t line = 0;
  uint32_t column = 0;
};

struct JsonMember;

class JsonValue {
 public:
  // json_text: a value that a `JsonShape::Kind::json_text` shape kept as its
  // canonical text instead of a tree.
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object, json_text };

  Kind kind = Kind::null;
  bool boolean = false;
  uint64_t unsigned_value = 0;  // kind unsigned_integer (every integer >= 0)
  int64_t signed_value = 0;     // kind signed_integer (negative integers only)
  double float_value = 0;       // kind floating (fraction, exponent, or beyond 64 bits)
  std::string string;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // text order, repeats kept
  JsonText text;                    // kind json_text

  JsonPos start;  // just before the value's first byte
  JsonPos end;    // at the value's last byte

  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::string; }
  bool has_position() const { return end.line != 0; }

  // The last member with this key, or nullptr.
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  JsonPos key_end;  // after the key's closing quote and the white space behind it
};

// Exactly one JSON value, surrounded only by spaces, tabs, line feeds and
// carriage returns. Nesting deeper than 127 levels is refused.
Result<JsonValue> parse_json(std::string_view text);

// What a record's reader can use of a value, so that a file can be read
// without a tree of everything in it. Scalars name the one kind their reader
// accepts (integers any integer, whatever its range); `any` keeps the value
// whole. A record lists its fields in field order, each with its shape and
// whether its reader refuses the record without it. `json_text` keeps any
// value as its canonical text (JsonText) without building a tree of it.
struct JsonShapeField;

struct JsonShape {
  enum class Kind { any, json_text, text, boolean, integer, list, map, record };
  Kind kind = Kind::any;
  std::vector<JsonShape> element;       // list and map: the one element shape
  std::vector<JsonShapeField> fields;   // record
  // A list with a sink hands each element, once parsed, to the sink and keeps
  // none of them (its array stays empty in the tree), so a long list costs
  // one element's tree at a time. The sink's failure, or an element certain
  // to fail its reader, makes the value certain to fail; after that the
  // elements are only checked. The sink keeps its own record of why.
  std::function<Result<void>(JsonValue&)> sink;

  static JsonShape of(Kind kind);
  static JsonShape list(JsonShape element);
  static JsonShape list_into(JsonShape element, std::function<Result<void>(JsonValue&)> sink);
  static JsonShape map(JsonShape element);
  static JsonShape record(std::vector<JsonShapeField> fields);
};

struct JsonShapeField {
  std::string key;
  JsonShape shape;
  bool required = false;
};

inline JsonShape JsonShape::of(Kind kind) { return JsonShape{kind, {}, {}, {}}; }
inline JsonShape JsonShape::list(JsonShape element) { return JsonShape{Kind::list, {std::move(element)}, {}, {}}; }
inline JsonShape JsonShape::list_into(JsonShape element, std::function<Result<void>(JsonValue&)> sink) {
  return JsonShape{Kind::list, {std::move(element)}, {}, std::move(sink)};
}
inline JsonShape JsonShape::map(JsonShape element) { return JsonShape{Kind::map, {std::move(element)}, {}, {}}; }
inline JsonShape JsonShape::record(std::vector<JsonShapeField> fields) {
  return JsonShape{Kind::record, {}, std::move(fields), {}};
}

// `parse_json` that keeps only what a reader of `shape` can use: members with
// unknown keys are checked and dropped, a container where a scalar belongs
// keeps only its kind and place, and once a member or element is certain to
// fail its reader (wrong kind, repeated key, required field missing, surplus
// positional element) nothing after it in the same container is kept. Syntax
// is still checked to the end, so reading the result with that shape's reader
// succeeds or fails exactly as reading the full tree does, with the same text.
Result<JsonValue> parse_json(std::string_view text, const JsonShape& shape);

// The canonical text of exactly one JSON value, made without a tree (floats
// keep their own spelling where the writer's is longer: see JsonText); fails
// where `parse_json` fails, with the same text. It is never longer than `text`.
Result<JsonText> canonical_json_text(std::string_view text);

// Tree <-> nlohmann. Converting to nlohmann keeps the last of repeated keys.
nlohmann::json to_nlohmann(const JsonValue& value);
nlohmann::ordered_json to_nlohmann_ordered(const JsonValue& value);
JsonValue from_nlohmann(const nlohmann::json& value);
JsonValue from_nlohmann(const nlohmann::ordered_json& value);

// ---- failure texts --------------------------------------------------------

// How a value is named in an invalid-type failure: "null", "boolean `true`",
// "integer `5`", "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const JsonValue& value);

// " at line L column C" for a known position, "" otherwise.
std::string json_at(JsonPos pos);

// "invalid type: <unexpected>, expected <expected>" plus the value's position.
std::string json_invalid_type(const JsonValue& value, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>" plus the value's position.
std::string json_invalid_value(const JsonValue& value, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" plus the value's position.
std::string json_unknown_variant(const JsonValue& value, const std::vector<std::string_view>& names);

// ---- built-in readers -----------------------------------------------------

Result<void> read_json(const JsonValue& value, std::string& out);
Result<void> read_json(const JsonValue& value, bool& out);
Result<void> read_json(const JsonValue& value, double& out);
Result<void> read_json(const JsonValue& value, float& out);
Result<void> read_json(const JsonValue& value, JsonValue& out);
Result<void> read_json(const JsonValue& value, JsonText& out);
Result<void> read_json(const JsonValue& value, nlohmann::json& out);
Result<void> read_json(const JsonValue& value, nlohmann::ordered_json& out);

namespace json_detail {
Result<uint64_t> read_unsigned(const JsonValue& value, uint64_t max, std::string_view name);
Result<int64_t> read_signed(const JsonValue& value, int64_t min, int64_t max, std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                      !std::same_as<T, wchar_t>;
}  // namespace json_detail

// Integers: a JSON integer within T's range ("expected u32", "expected i64", ...).
template <json_detail::JsonInteger T>
Result<void> read_json(const JsonValue& value, T& out) {
  if constexpr (std::is_signed_v<T>) {
    auto v = json_detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      json_detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
  } else {
    auto v = json_detail::read_unsigned(value, std::numeric_limits<T>::max(), json_detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
  }
  return {};
}

// Option: null gives an empty optional; anything else is read as T.
template <class T>
Result<void> read_json(const JsonValue& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read_json(value, inner); !r) return r;
  out = std::move(inner);
  return {};
}

// Sequence: a JSON array whose elements all read as T.
template <class T>
Result<void> read_json(const JsonValue& value, std::vector<T>& out) {
  if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
  std::vector<T> result;
  result.reserve(value.items.size());
  for (const auto& item : value.items) {
    T element{};
    if (auto r = read_json(item, element); !r) return r;
    result.push_back(std::move(element));
  }
  out = std::move(result);
  return {};
}

// Map: a JSON object whose values all read as T; a repeated key keeps its last value.
template <class T, class Compare, class Alloc>
Result<void> read_json(const JsonValue& value, std::map<std::string, T, Compare, Alloc>& out) {
  if (!value.is_object()) return fail(json_invalid_type(value, "a map"));
  std::map<std::string, T, Compare, Alloc> result;
  for (const auto& member : value.members) {
    T element{};
    if (auto r = read_json(member.value, element); !r) return r;
    result.insert_or_assign(member.key, std::move(element));
  }
  out = std::move(result);
  return {};
}

template <class T>
Result<T> read_as(const JsonValue& value) {
  T out{};
  if (auto r = read_json(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Parse a text and read it as T: the whole-text form of a record reader.
template <class T>
Result<T> read_json_text(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_as<T>(*tree);
}

// Reads a JSON string that must be one of `names` (a unit-only enumeration);
// answers its index. Wrong kinds fail with "expected <expected>".
Result<size_t> read_json_variant(const JsonValue& value, const std::vector<std::string_view>& names,
                                 std::string_view expected);

// ---- records --------------------------------------------------------------

// Reads a fixed-field record from an object (by key) or from an array (by
// position, fields in declaration order). Fields are declared in field order
// and point into the caller's record; on failure the record is partly filled
// and must be discarded.
//
// Object form: members are taken in text order; a key matching no field is
// skipped with its value; a field's key seen twice fails with "duplicate field
// `k`"; a value that does not read fails at once. At the end the fields still
// unset are checked in field order: a plain field fails with "missing field
// `k`" (a std::optional one becomes empty instead), a field with a default
// takes it.
// Array form: element i is field i. When the array ends early, fields with a
// default take it and the first plain field fails with "invalid length i,
// expected struct X with N elements"; surplus elements fail.
// Any other kind fails with "invalid type: ..., expected struct X".
class RecordReader {
 public:
  explicit RecordReader(std::string name) : name_(std::move(name)) {}

  // A plain field, read with read_json.
  template <class T>
  RecordReader& field(std::string key, T& dest) {
    add(std::move(key), [&dest](const JsonValue& v) { return read_json(v, dest); },
        missing_of(dest), nullptr);
    return *this;
  }

  // A field that takes `fallback` when it is missing. `fallback` is a value of
  // the field's type or a callable giving one (evaluated only when needed).
  template <class T, class D>
  RecordReader& field(std::string key, T& dest, D fallback) {
    std::function<void()> apply;
    if constexpr (std::is_invocable_v<D&>) {
      apply = [&dest, f = std::move(fallback)]() mutable { dest = f(); };
    } else {
      apply = [&dest, f = T(std::move(fallback))]() { dest = f; };
    }
    add(std::move(key), [&dest](const JsonValue& v) { return read_json(v, dest); }, nullptr, std::move(apply));
    return *this;
  }

  // A plain field with its own value reader.
  RecordReader& field_with(std::string key, std::function<Result<void>(const JsonValue&)> reader) {
    add(std::move(key), std::move(reader), nullptr, nullptr);
    return *this;
  }

  // A field with its own value reader and a missing-value action.
  RecordReader& field_with(std::string key, std::function<Result<void>(const JsonValue&)> reader,
                           std::function<void()> when_missing) {
    add(std::move(key), std::move(reader), nullptr, std::move(when_missing));
    return *this;
  }

  Result<void> read(const JsonValue& value);

  // Object form only (an array or anything else fails as invalid type).
  Result<void> read_object(const JsonValue& value);

  const std::string& name() const { return name_; }

 private:
  struct Field {
    std::string key;
    std::function<Result<void>(const JsonValue&)> reader;
    std::function<void()> missing_in_object;  // std::optional fields: reset
    std::function<void()> fallback;           // declared default: both forms
  };

  template <class T>
  static std::function<void()> missing_of(T& dest) {
    if constexpr (requires { dest.reset(); dest.has_value(); }) {
      return [&dest]() { dest.reset(); };
    } else {
      return nullptr;
    }
  }

  void add(std::string key, std::function<Result<void>(const JsonValue&)> reader,
           std::function<void()> missing_in_object, std::function<void()> fallback);
  Result<void> read_members(const JsonValue& value);
  Result<void> read_items(const JsonValue& value);

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace nimbrel
