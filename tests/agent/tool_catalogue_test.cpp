/*
 * Pins down the exact wording and order of the tool lists offered to the model, once as JSON
 * definitions and once as a text block appended to a base prompt. The tests pass category names
 * and fixed Windows facts to the two builders, and small helpers take the results apart: one
 * collects names from the definitions, the others cut the block into lines and pick out its tool
 * reference. Both outputs hold the same number of tools but order them differently, so each has
 * its own expected list. Strings are compared byte for byte, so a description quoted here has to
 * change together with the builder.
 */
#include "agent/tool_catalogue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// Fixed Windows facts keep the expected drive-letter paths and the path-format paragraph the same
// whatever system runs the tests.
const PlatformFacts kWindows = windows_platform_facts();

// UIControl stands last here, yet its tools are expected right after the Screen ones, which shows
// that the order of this list does not drive the order of the output.
const std::vector<std::string> kDefaultCategories = {"Screen", "Clipboard", "FileRead", "FileWrite",
                                                     "Browser", "Shell",     "UIControl"};

// Every definition must carry a string at function.name: on a const json, operator[] does not
// create a missing key, and get throws when the value is not a string.
std::vector<std::string> names_of(const std::vector<json>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["function"]["name"].get<std::string>());
  return names;
}

// Splits at LF only and keeps empty lines, so a text with n line feeds gives n + 1 entries:
// "a\n\nb" gives "a", "", "b", and an empty text gives one empty entry. The fixed line numbers in
// BlockLayout rely on this.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) return lines;
    // After a final LF this equals the text's size, which find and substr both accept, so the last
    // entry becomes an empty string.
    start = lf + 1;
  }
}

// Collects the lines between the reference heading and the next empty line. A text without the
// heading gives an empty vector, which is how a bare base prompt counts as zero tools.
std::vector<std::string> reference_section(const std::string& block) {
  const auto lines = split_lines(block);
  std::vector<std::string> out;
  bool in = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "===== TOOL REFERENCE =====") {
      in = true;
      // Without this extra step the empty line would meet the break below and the section would
      // always come back empty.
      ++i;  // the empty line after the heading
      continue;
    }
    // Later sections of the block must not be counted, so the first empty line ends the search.
    // The tool lines therefore have to follow each other without gaps.
    if (in && lines[i].empty()) break;
    if (in) out.push_back(lines[i]);
  }
  return out;
}

TEST(ToolCatalogue, CategoriesSelectToolsInFixedOrder) {
  struct Row {
    std::vector<std::string> categories;
    std::vector<std::string> names;
  };
  // Names match exactly: "screen" and "Screen " select nothing. Repeats and order do not matter
  // either: Shell, Screen, Shell gives the three Screen tools first and run_command once at the
  // end.
  const Row rows[] = {
      {{}, {}},
      {{"screen", "Screen ", "Everything"}, {}},
      {{"Shell", "Screen", "Shell"}, {"take_screenshot", "get_active_window", "get_selected_text", "run_command"}},
      {{"Browser", "FileWrite"}, {"write_file", "open_url", "open_path"}},
      {kDefaultCategories,
       {"take_screenshot", "get_active_window", "get_selected_text", "focus_window", "press_key", "type_text",
        "click_at", "scroll", "insert_at_cursor", "drag_mouse", "read_clipboard", "copy_to_clipboard", "read_file",
        "list_dir", "write_file", "open_url", "open_path", "run_command"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(names_of(build_tool_catalogue(row.categories, kWindows)), row.names);
    // Only the count is compared, because the text block lists the tools in another order than the
    // definitions. It also proves that each tool takes exactly one line; for the rows without
    // tools the text holds no heading and both sizes are 0.
    EXPECT_EQ(reference_section(build_text_tool_list("base", row.categories, kWindows)).size(), row.names.size());
  }
}

// The json type keeps object members sorted by key, so "function" comes before "type" however the
// builder adds them. Arrays keep their own order, as in the "required" list of x and y.
TEST(ToolCatalogue, DefinitionsAreWrittenWithSortedMembers) {
  const auto defs = build_tool_catalogue(kDefaultCategories, kWindows);
  const auto find = [&](std::string_view name) {
    for (const auto& d : defs)
      if (d["function"]["name"] == name) return to_json_text(d);
    // An unknown name gives an empty string, so a missing tool shows up as a failed comparison and
    // the other checks still run.
    return std::string();
  };
  EXPECT_EQ(find("click_at"),
            "{\"function\":{\"description\":\"Click at specific screen pixel coordinates\",\"name\":\"click_at\","
            "\"parameters\":{\"properties\":{\"button\":{\"description\":\"Mouse button (default: left)\",\"enum\":["
            "\"left\",\"right\",\"middle\"],\"type\":\"string\"},\"x\":{\"description\":\"X coordinate in pixels\","
            "\"type\":\"integer\"},\"y\":{\"description\":\"Y coordinate in pixels\",\"type\":\"integer\"}},"
            "\"required\":[\"x\",\"y\"],\"type\":\"object\"}},\"type\":\"function\"}");
  // A tool without parameters still has an empty "properties" object and an empty "required"
  // array.
  EXPECT_EQ(find("get_active_window"),
            "{\"function\":{\"description\":\"Get the title of the currently focused window\",\"name\":"
            "\"get_active_window\",\"parameters\":{\"properties\":{},\"required\":[],\"type\":\"object\"}},\"type\":"
            "\"function\"}");
  EXPECT_EQ(find("press_key"),
            "{\"function\":{\"description\":\"Press a keyboard shortcut or single key. Call focus_window first. Common "
            "shortcuts: Ctrl+T=new tab, Ctrl+W=close tab, Ctrl+N=new window, Ctrl+L=address bar, Ctrl+F=find, "
            "Ctrl+S=save, Ctrl+C=copy, Ctrl+V=paste, Alt+Left=back.\",\"name\":\"press_key\",\"parameters\":{"
            "\"properties\":{\"key\":{\"description\":\"Key to press: enter, tab, escape, backspace, delete, space, or "
            "a single character like t, n, w, l, f, s\",\"type\":\"string\"},\"modifiers\":{\"description\":\"Modifier "
            "keys to hold simultaneously\",\"items\":{\"enum\":[\"ctrl\",\"alt\",\"shift\",\"win\"],\"type\":\"string\"},"
            "\"type\":\"array\"}},\"required\":[\"key\"],\"type\":\"object\"}},\"type\":\"function\"}");
  // The direction property has an enum but no description, and amount is left out of "required"
  // because it has a default.
  EXPECT_EQ(find("scroll"),
            "{\"function\":{\"description\":\"Scroll the screen in a direction\",\"name\":\"scroll\",\"parameters\":{"
            "\"properties\":{\"amount\":{\"description\":\"Number of scroll steps (default 3)\",\"type\":\"integer\"},"
            "\"direction\":{\"enum\":[\"up\",\"down\",\"left\",\"right\"],\"type\":\"string\"}},\"required\":["
            "\"direction\"],\"type\":\"object\"}},\"type\":\"function\"}");
  EXPECT_EQ(find("run_command"),
            "{\"function\":{\"description\":\"Run a shell command and return its output\",\"name\":\"run_command\","
            "\"parameters\":{\"properties\":{\"args\":{\"description\":\"Command arguments\",\"items\":{\"type\":"
            "\"string\"},\"type\":\"array\"},\"program\":{\"description\":\"Executable name or path\",\"type\":"
            "\"string\"},\"timeout_sec\":{\"description\":\"Max execution time in seconds\",\"type\":\"integer\"},"
            "\"working_dir\":{\"description\":\"Working directory\",\"type\":\"string\"}},\"required\":[\"program\"],"
            "\"type\":\"object\"}},\"type\":\"function\"}");
  // The backslash is escaped twice: four in this literal are two in the JSON text and one in the
  // description itself.
  EXPECT_EQ(find("read_file"),
            "{\"function\":{\"description\":\"Read a text file and return its contents\",\"name\":\"read_file\","
            "\"parameters\":{\"properties\":{\"path\":{\"description\":\"Absolute file path (Windows: C:\\\\...  or "
            "C:/...)\",\"type\":\"string\"}},\"required\":[\"path\"],\"type\":\"object\"}},\"type\":\"function\"}");
  // The policy tests still map both names to a category, but even with all seven categories
  // enabled neither is offered to the model.
  for (const auto& d : defs) {
    EXPECT_NE(d["function"]["name"], "get_cursor_position");
    EXPECT_NE(d["function"]["name"], "create_dir");
  }
}

// When no category matches, the base comes back without heading or separator, and an empty base
// stays empty.
TEST(TextToolList, EmptyOrUnknownCategoriesReturnTheBaseUnchanged) {
  EXPECT_EQ(build_text_tool_list("Be brief.\nReally.", {}, kWindows), "Be brief.\nReally.");
  EXPECT_EQ(build_text_tool_list("", {"shell", "Shell "}, kWindows), "");
}

TEST(TextToolList, BlockLayout) {
  const std::string block = build_text_tool_list("", {"Shell"}, kWindows);
  // The two line feeds that separate the block from the base are there even when the base is
  // empty, so entries 0 and 1 are empty and the heading is entry 2.
  EXPECT_TRUE(block.starts_with("\n\n===== AGENT MODE: TOOL USE REQUIRED =====\n\nYou are a desktop AI agent"));
  EXPECT_EQ(block.find('\r'), std::string::npos);
  // A closing line feed would add an empty entry after rule 7 and make the count below 86.
  EXPECT_FALSE(block.ends_with("\n"));
  const auto lines = split_lines(block);
  // An assertion, because the checks below index up to entry 84. Entry 63 is the first reference
  // line, so every further tool would move the entries after it down by one.
  ASSERT_EQ(lines.size(), 85u);  // one reference line
  EXPECT_EQ(lines[38], "{\"tool\": \"open_path\", \"args\": {\"path\": \"C:\\Users\\YourName\\Documents\"}}");
  EXPECT_EQ(lines[18], "User: open mail.google.com in a new tab");
  EXPECT_EQ(lines[20], "{\"tool\": \"open_url\", \"args\": {\"url\": \"https://mail.google.com\"}}");
  EXPECT_EQ(lines[63],
            "- run_command     \u2014 {\"tool\":\"run_command\",\"args\":{\"program\":\"<prog>\",\"args\":[\"<arg>\"]}}");
  EXPECT_EQ(lines[67],
            "IMPORTANT \u2014 PATH FORMAT: This machine runs Windows. File paths MUST use Windows format with a drive "
            "letter, e.g. C:\\Users\\YourName\\Documents or C:\\Program Files\\App. NEVER use Unix-style paths like "
            "/home/user or /Users/... on Windows \u2014 they will always fail. Backslashes must be escaped as \\\\ in "
            "JSON strings, or use forward slashes: C:/Users/YourName/Documents.");
  EXPECT_EQ(lines[84],
            "7. \"open X in a new tab\" = call open_url ONLY. open_url already opens a new tab. NEVER press Ctrl+T "
            "before open_url.");
  // The examples name tools of categories that are not offered.
  for (const char* name : {"open_url", "focus_window", "press_key", "open_path", "type_text", "list_dir"}) {
    EXPECT_NE(block.find(name), std::string::npos) << name;
  }
}

TEST(TextToolList, ReferenceLinesOfAllCategories) {
  const std::string block = build_text_tool_list("You are helpful.", kDefaultCategories, kWindows);
  EXPECT_TRUE(block.starts_with("You are helpful.\n\n===== AGENT MODE"));
  const auto refs = reference_section(block);
  ASSERT_EQ(refs.size(), 18u);
  std::vector<std::string> first_words;
  // Skips the leading "- " and reads up to the next space. For "- open_url        " that space is
  // at index 10, so 10 - 2 = 8 characters are taken.
  for (const auto& line : refs) first_words.push_back(line.substr(2, line.find(' ', 2) - 2));
  // Here the mouse tools come before type_text and press_key, whereas the definitions start the
  // group with the keyboard tools after focus_window.
  EXPECT_EQ(first_words, (std::vector<std::string>{
                             "take_screenshot", "get_active_window", "get_selected_text", "focus_window", "click_at",
                             "drag_mouse", "type_text", "press_key", "scroll", "insert_at_cursor", "read_clipboard",
                             "copy_to_clipboard", "read_file", "list_dir", "write_file", "open_url", "open_path",
                             "run_command"}));
  EXPECT_EQ(refs[0],
            "- take_screenshot  \u2014 {\"tool\":\"take_screenshot\",\"args\":{}} \u2192 capture the current screen; "
            "the image will be shown to you so you can identify pixel coordinates for click_at");
  EXPECT_EQ(refs[15],
            "- open_url        \u2014 {\"tool\":\"open_url\",\"args\":{\"url\":\"https://example.com\"}} \u2014 open a "
            "web URL (http/https ONLY) in the default browser. open_url ALWAYS opens a new tab by itself \u2014 NEVER "
            "press Ctrl+T before calling open_url. NEVER use this for local file paths.");
}

}  // namespace
}  // namespace nimbrel
