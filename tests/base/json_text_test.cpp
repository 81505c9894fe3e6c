// JsonText: the canonical text made straight from a text (no tree) is the
// text the writer gives for the tree of the same value, compact and pretty,
// but for floats whose writer's form is longer than their own spelling, which
// keep it; it is never longer than the text, reads as the same value and is
// made again unchanged from its own text. A text the reader refuses is
// refused with the same failure.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// The writer's text of the tree that the full reader builds of `text`.
std::string tree_text(std::string_view text, bool pretty = false) {
  auto tree = parse_json(text);
  return tree ? to_json_text(to_nlohmann(*tree), pretty) : "refused: " + tree.error();
}

TEST(JsonText, CanonicalTextFromTextIsTheWritersTextOfTheTree) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {" \n\t true \r\n", "true"},
      // Floats whose own spelling is no shorter than the writer's form.
      {"[1,-2,0,1.0,1e0,10.0E0,2.50,1e+16,0.0001,1e-400,-1e-400,1.000e-05,123.4560]",
       "[1,-2,0,1.0,1.0,10.0,2.5,1e+16,0.0001,0.0,-0.0,1e-05,123.456]"},
      {"[18446744073709551615,18446744073709551616000,-9223372036854775808,-9223372036854775809000]",
       "[18446744073709551615,1.8446744073709552e+22,-9223372036854775808,-9.223372036854776e+21]"},
      {R"("\u00e9\u6F22\ud83d\ude00 \u0001\u001f\u007f \/ \" \\ \b\f\n\r\t é")",
       "\"é漢😀 \\u0001\\u001f\x7f / \\\" \\\\ \\b\\f\\n\\r\\t é\""},
      {R"([[],{},[{}],{"a":[]},[[[]]],"",{"":{}}])", R"([[],{},[{}],{"a":[]},[[[]]],"",{"":{}}])"},
      // Keys sorted by their bytes, a repeated key keeping its last value,
      // also inside nested containers and after members already in order.
      {R"({"b":1,"a":2,"a":3})", R"({"a":3,"b":1})"},
      {R"({"a":1,"b":2,"c":{"z":[{"y":1,"x":2}],"a":0},"b":5})", R"({"a":1,"b":5,"c":{"a":0,"z":[{"x":2,"y":1}]}})"},
      {R"({"a ":1,"a":2,"a\"":3,"\u00e9":4,"Z":5,"a\u0001":6,"a\n":7,"":8})",
       "{\"\":8,\"Z\":5,\"a\":2,\"a\\u0001\":6,\"a\\n\":7,\"a \":1,\"a\\\"\":3,\"é\":4}"},
      {R"({ "k" : [ 1 , { "b" : null , "a" : true } ] , "j" : "v" })", R"({"j":"v","k":[1,{"a":true,"b":null}]})"},
      // A key spelt with escapes is the same key; out of order across lines,
      // nested objects out of order inside members out of order.
      {R"({"b":1,"a":2,"\u0061":3,"\u0062":4})", R"({"a":3,"b":4})"},
      {"{\n \"c\" : {\"y\":1,\n\"x\":[{\"q\":1,\"p\":2}]},\n \"10\":15.00e2, \"2\":\"\\u00e9\",\n \"10\":0}",
       R"({"10":0,"2":"é","c":{"x":[{"p":2,"q":1}],"y":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = canonical_json_text(c.text);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->compact(), c.canonical);
    EXPECT_EQ(text->compact(), tree_text(c.text));
    EXPECT_EQ(*text, JsonText(to_nlohmann(*parse_json(c.text))));
    EXPECT_EQ(*text, to_nlohmann(*parse_json(c.text)));
    EXPECT_EQ(text->value(), to_nlohmann(*parse_json(c.text)));

    // Re-indented, the compact text is the writer's pretty text, at any depth.
    std::string pretty;
    text->append_pretty(pretty, 0);
    EXPECT_EQ(pretty, tree_text(c.text, true));
    for (int depth : {1, 4}) {
      std::string deep = "x";
      text->append_pretty(deep, depth);
      std::string want = "x";
      append_json_text(want, nlohmann::ordered_json(to_nlohmann(*parse_json(c.text))), true, depth);
      EXPECT_EQ(deep, want);
    }
  }
  EXPECT_EQ(JsonText().compact(), "null");
  EXPECT_EQ(JsonText(), JsonText(nullptr));
  EXPECT_NE(JsonText(json(1)), JsonText(json(1.0)));
  EXPECT_EQ(JsonText(json::parse(R"({"b":[1.5,"x"],"a":{}})")).compact(), R"({"a":{},"b":[1.5,"x"]})");
}

// The writer's text of the tree the full reader builds of `text`: its value,
// with 1 and 1.0, 0.0 and -0.0 told apart.
std::string meaning(std::string_view text) { return tree_text(text); }

TEST(JsonText, NeverLongerThanItsTextAndTheSameValue) {
  struct Case {
    const char* text;
    const char* compact;
  };
  const std::vector<Case> cases = {
      // Floats whose writer's form is longer keep their own spelling.
      {"-0", "-0"},
      {"1e15", "1e15"},
      {"-1e15", "-1e15"},
      {"1E2", "1E2"},
      {"1e16", "1e16"},
      {"1e-5", "1e-5"},
      {"1e-7", "1e-7"},
      {"9e-4", "9e-4"},
      {"1.5e3", "1.5e3"},
      {"1e+15", "1e+15"},
      {"1e300", "1e300"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      // Shorter or as long in the writer's form: the writer's form.
      {"0.00001", "1e-05"},
      {"100000000000000000000", "1e+20"},
      {"1.50", "1.5"},
      {"1e0", "1.0"},
      {"-0.0e0", "-0.0"},
      {"1.0e300", "1e+300"},
      // Escapes only ever shorten a string.
      {R"("\/\u00e9\u6F22\ud83d\ude00\u0041\u007f\u0008\u000a")", "\"/é漢😀A\x7f\\b\\n\""},
      {R"("\u0001\u001F\"\\\b\f\n\r\t")", R"("\u0001\u001f\"\\\b\f\n\r\t")"},
      // In containers, sorted and with repeats dropped as always.
      {R"({ "b" : [1e15, -0, 1E-7], "a" : 1e1, "\u0061" : 2e1 })", R"({"a":2e1,"b":[1e15,-0,1E-7]})"},
      {"[1e15,1e15,1e15]", "[1e15,1e15,1e15]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = canonical_json_text(c.text);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->compact(), c.compact);
    EXPECT_LE(text->compact().size(), std::string_view(c.text).size());
    EXPECT_EQ(meaning(text->compact()), meaning(c.text));
    // Equal to the value as the program would hold it, whatever the spelling.
    EXPECT_EQ(*text, JsonText(to_nlohmann(*parse_json(c.text))));
    EXPECT_EQ(*text, to_nlohmann(*parse_json(c.text)));
    // Written (compact or pretty) and read again, the same text.
    EXPECT_EQ(canonical_json_text(text->compact())->compact(), text->compact());
    std::string pretty;
    text->append_pretty(pretty, 2);
    EXPECT_EQ(canonical_json_text(pretty)->compact(), text->compact());
  }
}

TEST(JsonText, ComparedByValue) {
  const auto read = [](std::string_view text) { return *canonical_json_text(text); };
  EXPECT_EQ(read(R"([1e15,{"a":-0}])"), JsonText(json::parse(R"([1e15,{"a":-0.0}])")));
  EXPECT_EQ(read("1e1"), read("10.0"));
  EXPECT_EQ(read(R"([1e2,"1e2"])"), read(R"([100.0,"1e2"])"));
  const std::vector<std::pair<std::string, JsonText>> different = {
      {"1e1", JsonText(json(10))},   // a float is no integer
      {"-0", JsonText(json(0.0))},   // nor is -0.0 the same as 0.0
      {"1e15", JsonText(json(1e15 + 1))},
      {"[1e15]", JsonText(json::parse("[1e15,1]"))},
      {"[1e15,1]", JsonText(json::parse("[1e15]"))},
      {R"("1e15")", JsonText(json(1e15))},  // a string that looks like the number
      {R"({"a":1e1})", JsonText(json::parse(R"({"b":10.0})"))},
  };
  for (const auto& [text, value] : different) {
    SCOPED_TRACE(text);
    EXPECT_NE(read(text), value);
    EXPECT_NE(value, read(text));
  }
}

// Objects nested out of order at every level around one large value (in
// objects, and in objects and arrays by turns): each level's keys come out
// sorted, and the value is written about once, not once for every level
// around it (with that, 120 levels around a megabyte take minutes).
TEST(JsonText, ObjectsOutOfOrderAtEveryLevelAreSortedAtEveryLevel) {
  std::string payload = "[";
  for (int i = 0; i < 256 * 1024; ++i) payload += i == 0 ? "1" : ",1";
  payload += "]";
  for (const bool through_arrays : {false, true}) {
    SCOPED_TRACE(through_arrays ? "objects in arrays" : "objects");
    const int kLevels = through_arrays ? 80 : 120;  // within the reader's depth limit
    std::string text, expected;
    for (int level = 0; level < kLevels; ++level) {
      text += through_arrays && level % 2 == 1 ? "[{\"b\":" : "{\"b\":";
      expected += through_arrays && level % 2 == 1 ? "[{\"a\":0,\"b\":" : "{\"a\":0,\"b\":";
    }
    text += payload;
    expected += payload;
    for (int level = kLevels - 1; level >= 0; --level) {
      text += ",\"a\":0}";
      expected += "}";
      if (through_arrays && level % 2 == 1) {
        text += "]";
        expected += "]";
      }
    }
    auto canonical = canonical_json_text(text);
    ASSERT_TRUE(canonical) << canonical.error();
    EXPECT_TRUE(canonical->compact() == expected);
  }
}

TEST(JsonText, RefusedWhereTheReaderRefusesWithTheSameFailure) {
  const std::vector<std::string> texts = {
      "", "  ", "1e400", "-1e400", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "{\"a\":}", "nul", "tru",
      "[\"\\x\"]", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\u12\"", "\"a\x01\"", "\"\xff\"",
      "01", "-", "1.", "1e", "[1] 2", "{\"a\":[1,{\"b\":2]}", "[", "{\"a\":1", std::string(128, '[') +
      std::string(128, ']'), "{\"b\":1,\"a\":[1,]}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto canonical = canonical_json_text(text);
    auto tree = parse_json(text);
    ASSERT_FALSE(tree);
    ASSERT_FALSE(canonical);
    EXPECT_EQ(canonical.error(), tree.error());
  }
  // Nesting just under the limit is read.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  ASSERT_TRUE(canonical_json_text(deep));
  EXPECT_EQ(canonical_json_text(deep)->compact(), deep);
}

}  // namespace
}  // namespace nimbrel
