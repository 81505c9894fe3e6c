/*
 * Checks how selected text is sorted into a content type and which quick actions that type offers.
 * Classification cases pair a text with its expected type and sit close to the borders between
 * types, so they also fix which rule wins when several apply. The action tests compare labels and
 * prompts word for word and in order. One test joins the two halves by passing the classifier's
 * result for empty text on to the action lookup.
 */
#include "entity/content_kind.h"

#include <gtest/gtest.h>

#include "entity/quick_actions.h"

namespace nimbrel {
namespace {

TEST(ContentKind, NamesFollowTheIndexOrder) {
  // The position in this list is the enumerator's numeric value, so inserting or reordering
  // enumerators breaks the test. Each name is checked in both directions, from type to name and
  // back.
  const std::string_view names[] = {"text", "code", "image", "chart", "table",
                                    "ui",   "url",  "mixed", "unknown"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto type = static_cast<ContentType>(i);
    EXPECT_EQ(content_type_name(type), names[i]);
    EXPECT_EQ(content_type_from_name(names[i]), type);
  }
  // Name lookup is case-sensitive, and a name it doesn't know gives no value rather than the
  // "unknown" type.
  EXPECT_EQ(content_type_from_name("Text"), std::nullopt);
  EXPECT_EQ(content_type_from_name(""), std::nullopt);
}

struct ClassifyCase {
  std::string_view text;
  ContentType expected;
};

TEST(ContentKind, ClassifiesBySchemeCodeWordsAndBars) {
  // The table rule counts lines that hold a bar, not bars: "a|b|c" has two on one line and stays
  // text, while "|\n\n|" has two such lines, not even adjacent, and is a table. Blank text is
  // Unknown even when its blanks are Unicode spaces.
  const ClassifyCase cases[] = {
      {"", ContentType::Unknown},
      {" \n\t\r ", ContentType::Unknown},
      {"\u00a0\u3000\u2028", ContentType::Unknown},
      {"plain words", ContentType::Text},
      // A web address wins over code and tables, in any letter case of the scheme.
      {"see https://example.com now", ContentType::Url},
      {"HtTp://EXAMPLE.com", ContentType::Url},
      {"def fetch(): return 'http://a.b'", ContentType::Url},
      {"a|b\nhttps://x.io|y", ContentType::Url},
      {"ftp://example.com", ContentType::Text},
      // Keywords followed by a space, even inside a longer word.
      {"def main():", ContentType::Code},
      {"a first class ticket", ContentType::Code},
      {"the subclass x", ContentType::Code},
      {"we import goods", ContentType::Code},
      {"#include<stdio.h>", ContentType::Code},
      {"let it be", ContentType::Code},
      {"lets go", ContentType::Text},
      {"classy", ContentType::Text},
      // "if" needs a word boundary before it and a parenthesis after it.
      {"if (x > 1)", ContentType::Code},
      {"if(x)", ContentType::Code},
      {"if\u00a0\t(x)", ContentType::Code},
      {"(if(x))", ContentType::Code},
      {"gif(", ContentType::Text},
      {"if x then", ContentType::Text},
      // Bars: two lines make a table; CR LF and a final LF change nothing.
      {"a | b", ContentType::Text},
      {"a|b|c\nno bar", ContentType::Text},
      {"a|b\n", ContentType::Text},
      {"a|b\nc|d", ContentType::Table},
      {"a|b\r\nc|d\r\n", ContentType::Table},
      {"|\n\n|", ContentType::Table},
      {"x\n|\ny\n|\n", ContentType::Table},
  };
  for (const auto& c : cases) {
    // Compared by name, so a failure prints readable types instead of enum numbers.
    EXPECT_EQ(content_type_name(classify_content(c.text)), content_type_name(c.expected))
        << '"' << c.text << '"';
  }
}

using Row = std::pair<std::string_view, std::string_view>;

void expect_actions(ContentType type, std::initializer_list<Row> rows) {
  const auto actions = quick_actions_for(type);
  // Stops before the loop when the sizes differ, since the loop indexes the actions by row and
  // could run past their end. ASSERT leaves only this helper; the calling test carries on with its
  // next type.
  ASSERT_EQ(actions.size(), rows.size()) << content_type_name(type);
  std::size_t i = 0;
  for (const auto& [label, prompt] : rows) {
    EXPECT_EQ(actions[i].label, label) << content_type_name(type);
    EXPECT_EQ(actions[i].prompt, prompt) << content_type_name(type);
    ++i;
  }
}

TEST(QuickActions, EachKindHasItsRowsInOrder) {
  expect_actions(ContentType::Text,
                 {{"Summarize", "Summarize the selected text concisely."},
                  {"Explain", "Explain the selected text in simple terms."},
                  {"Translate", "Translate the selected text to English."},
                  {"Simplify", "Rewrite the selected text in simpler language."}});
  expect_actions(ContentType::Code, {{"Explain", "Explain what this code does step by step."},
                                     {"Fix bugs", "Find and fix any bugs in this code."},
                                     {"Add comments", "Add clear comments to this code."},
                                     {"Convert", "Convert this code to Python."}});
  // Image and chart share one set of rows, so a change for one of them alone fails here.
  for (auto type : {ContentType::Image, ContentType::Chart}) {
    expect_actions(type, {{"Describe", "Describe what you see in this image."},
                          {"Extract text", "Extract any text visible in this image."}});
  }
  expect_actions(ContentType::Table, {{"Summarize", "Summarize the data in this table."},
                                      {"Export as list", "Convert this table to a bullet list."},
                                      {"Find patterns", "Identify patterns or trends in this table."}});
  expect_actions(ContentType::Url, {{"Open", "Open this URL in the browser."},
                                    {"Summarize page", "Summarize what this URL/page is about."},
                                    {"Copy", "Copy this URL to clipboard."}});
  for (auto type : {ContentType::Ui, ContentType::Mixed, ContentType::Unknown}) {
    expect_actions(type, {{"Explain", "Explain what you see."},
                          {"Summarize", "Summarize this content."},
                          {"Ask anything", "What would you like to know?"}});
  }
}

TEST(QuickActions, ShakeWithoutSelectionGetsTheGeneralActions) {
  // Empty text classifies as Unknown, so a shake with nothing selected offers "Explain",
  // "Summarize" and "Ask anything".
  EXPECT_EQ(quick_actions_for(classify_content("")), quick_actions_for(ContentType::Unknown));
}

TEST(QuickActions, JsonHasSortedKeys) {
  // The dumped string is compared, which fixes key order and spacing as well as the values.
  EXPECT_EQ(serialize_quick_action({"Copy", "Copy this URL to clipboard."}).dump(),
            R"({"label":"Copy","prompt":"Copy this URL to clipboard."})");
}

}  // namespace
}  // namespace nimbrel
