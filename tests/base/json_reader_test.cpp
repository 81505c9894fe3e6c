/*
 * Tests the JSON parser and the record readers built on it. Text becomes a JsonValue tree, and a
 * read_json overload then fills a struct by listing its fields with a RecordReader; read_json_text
 * does both steps and read_as only the second. Two sample records cover the kinds of fields, and a
 * shared table of failing texts pins message, line and column. The same table is run again through
 * parsing with a JsonShape, which drops what the record cannot use, to show that results and
 * errors stay the same. Later tests cover list sinks, conversion to and from nlohmann, number
 * naming, nesting depth and variants.
 */
#include "base/json_reader.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct Remote {
  std::string host;
  uint16_t port = 0;
  std::string command;

  bool operator==(const Remote&) const = default;
};

Result<void> read_json(const JsonValue& v, Remote& out) {
  // The name given here appears in messages such as "expected struct Remote". The order of the
  // field calls is also the order of elements when the record is written as an array.
  RecordReader r("Remote");
  r.field("host", out.host, std::string());
  r.field("port", out.port, uint16_t{22});
  // A default may be a plain value or, as here, a function that makes one.
  r.field("command", out.command, [] { return std::string("hermes"); });
  return r.read(v);
}

// A record with every kind of field: required, defaulted, optional, lists,
// maps and a nested record.
struct Sample {
  std::string name;
  uint32_t count = 0;
  int32_t delta = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  double ratio = 0;
  std::map<std::string, std::string> models;
  Remote remote;

  // Lets the shape test compare whole records, so a field read differently cannot slip through.
  bool operator==(const Sample&) const = default;
};

Result<void> read_json(const JsonValue& v, Sample& out) {
  RecordReader r("Sample");
  // Two arguments and no default make a field required: if it is absent, the read fails with
  // "missing field".
  r.field("name", out.name);
  r.field("count", out.count);
  r.field("delta", out.delta, 0);
  r.field("flag", out.flag, false);
  r.field("tags", out.tags, std::vector<std::string>{"x", "y"});
  // This also has no default, but the optional type lets an object leave it out. In an array its
  // place must still be filled, if only with null.
  r.field("note", out.note);
  r.field("ratio", out.ratio, 0.5);
  r.field("models", out.models, std::map<std::string, std::string>());
  // Used when the whole member is absent. It equals what Remote's own reader makes of an empty
  // object, so leaving `remote` out and giving {} come to the same.
  r.field("remote", out.remote, [] { return Remote{"", 22, "hermes"}; });
  return r.read(v);
}

struct ErrorCase {
  // Views suffice in this table because they point to literals, which last as long as the program.
  std::string_view text;
  std::string_view error;
};

// Columns count bytes from 1. Scalars are reported at their last byte: in {"name":5 the 5 is byte
// 9. A repeated key is reported at its closing quote, so the second "name" of the first case,
// bytes 23 to 28, gives 28. A container of the wrong kind is reported at the byte before its
// bracket: the { after "tags": is byte 30, and the message says 29. Empty text gives column 0.
const ErrorCase kRecordFailures[] = {
    {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column 28"},
    // Equal values repeated are still a repeat.
    {R"({"count":1,"count":1,"name":"a"})", "duplicate field `count` at line 1 column 18"},
    {R"({"count":1})", "missing field `name` at line 1 column 11"},
    {"{}", "missing field `name` at line 1 column 2"},
    // The first missing field in field order, not in text order.
    {R"({"flag":true})", "missing field `name` at line 1 column 13"},
    {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
    {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
    {R"({"name":"a","count":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
    {R"({"name":"a","count":3e0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
    {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {R"({"name":"a","count":4294967296})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
    {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 23"},
    {R"({"name":"a","count":1,"delta":2147483648})",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 40"},
    {R"({"name":"a","count":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
    {R"({"name":"a","count":1,"flag":"true"})",
     "invalid type: string \"true\", expected a boolean at line 1 column 35"},
    // A container of the wrong kind is refused where it starts.
    {R"({"name":"a","count":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
    {R"({"name":"a","count":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 35"},
    {R"({"name":"a","count":1,"models":["a"]})", "invalid type: sequence, expected a map at line 1 column 31"},
    {R"({"name":"a","count":1,"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 33"},
    {"{\"name\":\"a\\n\\\"b\\u0001\",\"count\":1,\"ratio\":\"q\\tz\"}",
     "invalid type: string \"q\\tz\", expected f64 at line 1 column 47"},
    // Nested record failures carry their own place.
    {"{\"name\":\"a\",\"count\":1,\n \"remote\":{\"port\":70000}}",
     "invalid value: integer `70000`, expected u16 at line 2 column 23"},
    {"{\"name\":\"a\",\"count\":1,\"remote\":{\"host\":\"h\",\"host\":\"h\"}}",
     "duplicate field `host` at line 1 column 49"},
    {R"({"name":"a","count":1,"remote":"h"})", "invalid type: string \"h\", expected struct Remote at line 1 column 34"},
    {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
    {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
    // Array by position.
    {"[]", "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
    {R"(["a"])", "invalid length 1, expected struct Sample with 9 elements at line 1 column 5"},
    // `note` is optional in an object but must be given in an array.
    {R"(["a",1,0,false,[]])", "invalid length 5, expected struct Sample with 9 elements at line 1 column 18"},
    {R"(["a",1,0,false,[],null,0.5,{},[],9])", "trailing characters at line 1 column 34"},
    {R"(["a",-3])", "invalid value: integer `-3`, expected u32 at line 1 column 7"},
    // Syntax.
    {"", "EOF while parsing a value at line 1 column 0"},
    {"x", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"{\"name\":\"a\",\"count\":1} x", "trailing characters at line 1 column 24"},
    {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11"},
    {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
    {"{\"name\":\"a\" \"count\":1}", "expected `,` or `}` at line 1 column 13"},
    {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
    {"{name:1}", "key must be a string at line 1 column 2"},
    {"[\"a\",]", "trailing comma at line 1 column 6"},
    {"[\"a\" 2]", "expected `,` or `]` at line 1 column 6"},
    {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\\q\"", "invalid escape at line 1 column 3"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"01", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1e400", "number out of range at line 1 column 5"},
    {"{\n  \"a\": [1,\n  2,,]}", "expected value at line 3 column 5"},
    {"{\"name\":\"a\\u0041\xFF\"}", "invalid unicode code point at line 1 column 18"},
    {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
};

TEST(JsonReader, RecordFailuresNameTheCauseAndPlace) {
  for (const auto& c : kRecordFailures) {
    auto r = read_json_text<Sample>(c.text);
    // Stops before error() is read, since there is no error to read if the text was accepted. The
    // table mixes syntax failures and record failures, and both come back through the same result.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// What a Sample's reader can use.
JsonShape sample_shape() {
  using K = JsonShape::Kind;
  // One shape serves for plain strings and for the elements of lists and maps alike.
  const JsonShape text = JsonShape::of(K::text);
  // This has to follow Sample's read_json field by field: same names, same order for arrays, and
  // true for the fields that must be present. `note` and `ratio` are given as any, so their values
  // reach the reader whole. A shape stricter than the reader would lose data or change an error,
  // which the next test would show.
  return JsonShape::record({{"name", text, true},
                            {"count", JsonShape::of(K::integer), true},
                            {"delta", JsonShape::of(K::integer)},
                            {"flag", JsonShape::of(K::boolean)},
                            {"tags", JsonShape::list(text)},
                            {"note", JsonShape::of(K::any)},
                            {"ratio", JsonShape::of(K::any)},
                            {"models", JsonShape::map(text)},
                            {"remote", JsonShape::record({{"host", text},
                                                          {"port", JsonShape::of(K::integer)},
                                                          {"command", text}})}});
}

TEST(JsonReader, AShapedTreeReadsExactlyAsTheFullTree) {
  std::vector<std::string> texts;
  for (const auto& c : kRecordFailures) texts.emplace_back(c.text);
  // These add what the failure table lacks: valid records, unknown members with nested content,
  // wrong elements deep in lists and maps, repeated members, and broken syntax that comes after a
  // value of the wrong type.
  const char* more[] = {
      R"({"name":"a","count":1,"junk":[1,[2,{"x":3}]],"tags":["a","b"],"junk":{"y":[]}})",
      R"({"tags":[1,2,3],"name":"a","count":1})",
      R"({"name":"a","count":1,"tags":[[1,2],"x"]})",
      R"({"name":"a","count":1,"models":{"a":"b","c":[1],"d":"e"}})",
      R"({"name":"a","count":1,"models":{"a":"b","a":"c"},"remote":{"host":"h","port":2}})",
      R"({"name":"a","name":[1,2],"count":1})",
      R"({"name":"a","count":1,"remote":{"host":"h","port":22,"port":"x"}})",
      R"({"name":"a","count":1,"remote":["h",22,"c","extra",[1]]})",
      R"({"name":"a","count":1,"remote":["h"]})",
      R"({"name":"a","count":1,"tags":"x","bad":tru})",
      R"({"name":[1],"count":1,"bad":[1,}})",
      R"(["a",1,0,false,["t",[]],null,0.5,{},[],[1,2]])",
      R"(["a",1,0,false,["t"],"n",2,{"k":"v"},["h",1,"c"]])",
      R"({"name":"a","count":1,"note":[1,2],"ratio":[3]})",
      R"({"name":"a","count":1,"note":"n","ratio":-2.5e3,"delta":-7,"flag":true})",
      R"({"count":{"a":1},"name":"x"})",
      R"({"name":"a","count":1,"tags":[{"k":"v","k":"w"}]})",
  };
  texts.insert(texts.end(), std::begin(more), std::end(more));
  const JsonShape shape = sample_shape();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto full = read_json_text<Sample>(text);
    auto tree = parse_json(text, shape);
    // A syntax error ends the shaped path at parsing, so it is carried over as the result and can
    // be compared like a reader's error.
    auto shaped = tree ? read_as<Sample>(*tree) : Result<Sample>(std::unexpected(tree.error()));
    // Both must agree on success before either side is unwrapped below.
    ASSERT_EQ(shaped.has_value(), full.has_value());
    if (full) EXPECT_EQ(*shaped, *full);
    else EXPECT_EQ(shaped.error(), full.error());
  }

  // What the record cannot hold is not kept: unknown members, the inside of
  // a container where a text belongs, and whatever follows a certain failure.
  auto tree = parse_json(R"({"junk":[1,2,3],"count":1,"name":[1,2,3],"tags":["a","b"]})", shape);
  ASSERT_TRUE(tree.has_value());
  // Of the four members `junk` is unknown and dropped, `count` is kept, `name` is kept as the
  // cause of the failure, and `tags` comes after that failure and is dropped.
  ASSERT_EQ(tree->members.size(), 2u);
  EXPECT_EQ(tree->members[1].key, "name");
  // The kind is kept although the content is not, because the reader needs it to say that it found
  // a sequence.
  EXPECT_TRUE(tree->members[1].value.is_array());
  EXPECT_TRUE(tree->members[1].value.items.empty());
  tree = parse_json(R"({"tags":["a",1,"b","c"],"models":{"a":"b"}})", shape);
  ASSERT_TRUE(tree.has_value());
  // `models` is valid but follows the list that is certain to fail, so only `tags` remains.
  ASSERT_EQ(tree->members.size(), 1u);
  // "a" and the offending 1 are kept. The reader stops at the 1, so it would never get to "b" and
  // "c".
  EXPECT_EQ(tree->members[0].value.items.size(), 2u);
  // A value whose reader takes anything is kept whole.
  tree = parse_json(R"({"note":[1,[2,{"x":3}]]})", shape);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(to_nlohmann(*tree->find("note")), nlohmann::json::parse("[1,[2,{\"x\":3}]]"));
}

// A list with a sink hands each element over as soon as it is parsed and
// keeps none in the tree. An element certain to fail its reader is handed
// over too (its reader says why), and it or the sink's refusal dooms the
// list: later elements are only checked, and later members are not kept.
TEST(JsonReader, AListWithASinkHandsOverEachElementAndKeepsNone) {
  struct Case {
    std::string tags;
    std::vector<std::string> handed;  // a string's text, "#" for anything else
    // True if the list is certain to fail, by a wrong element or by the sink's refusal.
    bool doomed;
  };
  const std::vector<Case> cases = {
      {R"([])", {}, false},
      {R"(["a","b","c"])", {"a", "b", "c"}, false},
      {R"(["a",1,"b"])", {"a", "#"}, true},
      {R"(["a","refused","c"])", {"a", "refused"}, true},
      {R"(["a",{"x":[1]},"c"])", {"a", "#"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    // The sink captures this by reference, so it has to be declared before the shape and stay
    // alive while parsing runs.
    std::vector<std::string> handed;
    const JsonShape shape = JsonShape::record(
        {{"tags", JsonShape::list_into(JsonShape::of(JsonShape::Kind::text),
                                       [&](JsonValue& item) -> Result<void> {
                                         // The order of this list shows when elements arrive. In
                                         // ["a",1,"b"] the sink sees "a" and "#" but not "b", as
                                         // the 1 has doomed the list.
                                         handed.push_back(item.is_string() ? item.string : "#");
                                         if (item.is_string() && item.string == "refused") return fail("refused");
                                         return {};
                                       })},
         {"name", JsonShape::of(JsonShape::Kind::text)}});
    auto tree = parse_json(R"({"tags":)" + c.tags + R"(,"name":"n"})", shape);
    // A refusal from the sink does not fail the parse itself; it only changes what is kept from
    // there on.
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(handed, c.handed);
    // The list stays in the tree as an empty member, so it can still be told from one that was
    // absent.
    ASSERT_TRUE(tree->find("tags") != nullptr);
    EXPECT_TRUE(tree->find("tags")->items.empty());
    // `name` stands after `tags` in the text, so it shows whether members were still being kept
    // once the list was done.
    EXPECT_EQ(tree->find("name") == nullptr, c.doomed);
  }
  // Syntax is still checked to the end, with the full reader's failure.
  const JsonShape shape = JsonShape::list_into(JsonShape::of(JsonShape::Kind::any), [](JsonValue&) -> Result<void> {
    return fail("refused");
  });
  // The fault lies in the third element, well after the refusal at the first, and must still be
  // found and placed exactly as without a shape.
  const std::string broken = R"([1,2,[3,}])";
  EXPECT_EQ(parse_json(broken, shape).error(), parse_json(broken).error());
}

TEST(JsonReader, ReadsObjectsWithDefaultsAndSkipsUnknownKeys) {
  auto r = read_json_text<Sample>(R"({
    "Name": "skipped, keys are case-sensitive",
    "name": "a\u00e9\ud83d\ude00",
    "unknown": {"deep": [1, {"x": null}]}, "unknown": null,
    "count": 4294967295,
    "delta": -5,
    "models": {"codex": "m1", "claude": "m2", "codex": "m3"},
    "remote": {"port": 2222, "extra": 1}
  })");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "a\xC3\xA9\xF0\x9F\x98\x80");
  // The largest value that fits; the failure table has the next one, 4294967296, refused.
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->delta, -5);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->ratio, 0.5);
  // Inside a map a repeated key keeps its last value.
  EXPECT_EQ(r->models, (std::map<std::string, std::string>{{"claude", "m2"}, {"codex", "m3"}}));
  // An object that is present but incomplete is filled up by Remote's own reader: the port is
  // taken from the text, host and command from the defaults there.
  EXPECT_EQ(r->remote.port, 2222);
  EXPECT_EQ(r->remote.host, "");
  EXPECT_EQ(r->remote.command, "hermes");

  // Explicit empty values stay empty; null is none for an optional.
  auto e = read_json_text<Sample>(R"({"name":"","count":0,"tags":[],"note":null,"ratio":3})");
  ASSERT_TRUE(e.has_value()) << e.error();
  // The default of "x" and "y" applies only to an absent member, so an explicit empty list must
  // not bring it back.
  EXPECT_TRUE(e->tags.empty());
  // A float field takes integer text, while an integer field refuses 3.0 even though it is a whole
  // number.
  EXPECT_EQ(e->ratio, 3.0);
  auto n = read_json_text<Sample>(R"({"name":"","count":0,"note":"hi"})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->note, "hi");
}

TEST(JsonReader, ReadsArraysByPositionWithTrailingDefaults) {
  // Six of nine elements are given. That is the fewest possible, because `note` in sixth place has
  // no default for arrays; `ratio`, `models` and `remote` after it have one.
  auto r = read_json_text<Sample>(R"(["a", 3, -1, true, ["t"], null])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->delta, -1);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->remote.command, "hermes");

  // Remote has a default for each of its fields, so an array may stop after any of them; here
  // `command` is filled in.
  auto remote = read_json_text<Remote>(R"(["h", 2200])");
  ASSERT_TRUE(remote.has_value()) << remote.error();
  EXPECT_EQ(remote->host, "h");
  EXPECT_EQ(remote->port, 2200);
  EXPECT_EQ(remote->command, "hermes");
}

TEST(JsonReader, ValuesFromNlohmannHaveNoPositionsAndSortedMembers) {
  // A parsed nlohmann value holds each key once, in sorted order, so the
  // first failing member in key order is the one reported.
  auto j = nlohmann::json::parse(R"({"name": 1, "count": "x"})");
  auto r = read_as<Sample>(from_nlohmann(j));
  ASSERT_FALSE(r.has_value());
  // The message is the same as for parsed text but lacks the "at line ... column ..." part, since
  // converted values carry no place.
  EXPECT_EQ(r.error(), "invalid type: string \"x\", expected u32");

  auto missing = read_as<Sample>(from_nlohmann(nlohmann::json::object()));
  EXPECT_EQ(missing.error(), "missing field `name`");

  // Surplus elements of an already parsed array.
  auto longer = read_as<Remote>(from_nlohmann(nlohmann::json::array({"h", 1, "c", 4})));
  // Remote has three fields and the array four elements. In text the surplus is called trailing
  // characters; here the finished array is known, so its length is named instead.
  EXPECT_EQ(longer.error(), "invalid length 4, expected fewer elements in array");

  auto neg = read_as<Sample>(from_nlohmann(nlohmann::json{{"name", "a"}, {"count", -2}}));
  EXPECT_EQ(neg.error(), "invalid value: integer `-2`, expected u32");
}

TEST(JsonReader, FloatsAreNamedInShortestForm) {
  // Plain notation runs up to 1e15 and gets ".0" to mark a float, and 1e16 switches to an
  // exponent. "-0" counts as a float because an integer cannot keep the sign. 18446744073709551616
  // is one more than the largest unsigned 64-bit integer, so it is read as a float too and named
  // by its shortest digits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0.1", "0.1"},       {"1e16", "1e16"},     {"1e15", "1000000000000000.0"},
      {"1.5e-7", "1.5e-7"}, {"0.0001", "0.0001"}, {"-0", "-0.0"},
      {"2.5E+3", "2500.0"}, {"18446744073709551616", "1.8446744073709552e19"},
  };
  for (const auto& [text, shown] : cases) {
    auto v = parse_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    // json_unexpected gives the wording that stands after "invalid type: " in the reader's
    // messages.
    EXPECT_EQ(json_unexpected(*v), fmt::format("floating point `{}`", shown)) << text;
  }
}

TEST(JsonReader, KeepsRepeatedMembersAndConvertsToNlohmann) {
  auto v = parse_json(R"({"b": 1, "a": [true, null, -2, 1.5, "s"], "b": 2})");
  ASSERT_TRUE(v.has_value());
  // The tree keeps both members named "b", which is what allows a record reader to report a
  // duplicate later.
  ASSERT_EQ(v->members.size(), 3u);
  // Of repeated members find returns the last one, in line with the conversions below.
  EXPECT_EQ(v->find("b")->unsigned_value, 2u);
  nlohmann::json j = to_nlohmann(*v);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"a": [true, null, -2, 1.5, "s"], "b": 2})"));
  // The ordered form keeps "b" where it first appeared but with its last value, 2; the plain form
  // above sorts by key.
  EXPECT_EQ(to_nlohmann_ordered(*v).dump(), R"({"b":2,"a":[true,null,-2,1.5,"s"]})");
  // Going to a JsonValue and back must not change kind or value of a member.
  EXPECT_EQ(to_nlohmann(from_nlohmann(j)), j);
}

TEST(JsonReader, DeepNestingIsRefusedNotCrashed) {
  // 127 nested lists are the deepest accepted. The next opening bracket is the 128th byte, which
  // is the column named in the error below.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  // Far more levels than the limit, and never closed: the parser must stop at the limit by itself,
  // before the recursion can use up the stack or the missing brackets matter.
  std::string deep(100000, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, UnitVariants) {
  const std::vector<std::string_view> names = {"Screen", "Clipboard", "Shell"};
  // The result is the position in the list of names, so "Shell", the third, gives 2.
  EXPECT_EQ(read_json_variant(*parse_json("\"Shell\""), names, "enum Category").value(), 2u);
  // Names are compared with case. The error lists the choices in the given order and points to the
  // closing quote, byte 7 of the text.
  EXPECT_EQ(read_json_variant(*parse_json("\"shell\""), names, "enum Category").error(),
            "unknown variant `shell`, expected one of `Screen`, `Clipboard`, `Shell` at line 1 column 7");
  // For a value that is not a string the last argument serves as the description of what was
  // expected.
  EXPECT_EQ(read_json_variant(*parse_json("1"), names, "enum Category").error(),
            "invalid type: integer `1`, expected enum Category at line 1 column 1");
}

}  // namespace
}  // namespace nimbrel
