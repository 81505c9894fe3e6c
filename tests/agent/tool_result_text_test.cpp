/*
 * Checks the text that a tool's JSON result is turned into for the model, using one table of tool
 * name, result and exact expected text. An error string wins over everything else, tools with a
 * known format get their own wording, and the rest fall back to compact JSON. Missing or wrongly
 * typed members lead to placeholders or zeros and not to a failure.
 */
#include "agent/tool_result_text.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using nlohmann::json;

// The result may be any JSON value; the last row passes a plain string.
struct RenderCase {
  const char* tool;
  json result;
  std::string text;
};

TEST(RenderToolResult, TextsForTheModel) {
  // Counts must be integers: 1.0 reads as 0 and gives the empty-directory text, and a count of 0
  // wins over entries that are present. An is_dir of 1 is no boolean, so no [DIR] mark appears.
  // Command output is trimmed at both ends, Unicode spaces included, but not inside, and a stream
  // that is blank afterwards loses its line. An exit code beyond the signed range becomes 0. An
  // empty content stays empty, while a missing one becomes "(empty file)". An error that is not a
  // string is ignored.
  const RenderCase cases[] = {
      {"list_dir", json{{"error", "Cannot list /x: No such file or directory (os error 2)"}},
       "Error: Cannot list /x: No such file or directory (os error 2)"},
      {"Read_File", json{{"error", "Unknown tool: Read_File"}}, "Error: Unknown tool: Read_File"},
      {"list_dir",
       json{{"count", 2},
            {"entries", json::array({json{{"name", "docs"}, {"is_dir", true}}, json{{"name", "a.txt"}, {"is_dir", false}}})}},
       "2 items:\n  [DIR]  docs\n         a.txt"},
      {"list_dir", json{{"count", 0}, {"entries", json::array({json{{"name", "x"}}})}}, "Directory is empty."},
      {"list_dir", json{{"count", 1}, {"entries", json::array({json{{"is_dir", 1}}})}}, "1 items:\n         ?"},
      {"list_dir", json{{"count", 3}, {"entries", "nope"}}, "3 items:\n"},
      {"list_dir", json{{"count", 1.0}}, "Directory is empty."},
      {"read_file", json{{"content", ""}}, ""},
      {"read_file", json{{"content", "a\nb"}}, "a\nb"},
      {"read_file", json::object(), "(empty file)"},
      {"run_command", json{{"exit_code", 0}, {"stdout", "hello\r\n"}, {"stderr", ""}}, "Exit code: 0\nhello"},
      {"run_command", json{{"exit_code", -1073741819}, {"stdout", ""}, {"stderr", "  oops\n"}},
       "Exit code: -1073741819\nstderr: oops"},
      {"run_command", json{{"exit_code", 3}, {"stdout", " \t\u00a0"}, {"stderr", "\u3000\n"}}, "Exit code: 3"},
      {"run_command", json{{"exit_code", 1}, {"stdout", "a  b\n"}, {"stderr", "\u2028e r\u0085"}},
       "Exit code: 1\na  b\nstderr: e r"},
      {"run_command", json{{"exit_code", 18446744073709551615ULL}}, "Exit code: 0"},
      {"read_clipboard", json{{"text", ""}}, "(clipboard is empty)"},
      {"get_selected_text", json{{"text", ""}}, "(clipboard is empty)"},
      {"get_selected_text", json{{"text", "sel"}}, "sel"},
      {"read_clipboard", json{{"text", nullptr}}, "(empty)"},
      {"take_screenshot", json{{"width", 2560}, {"height", 1440}, {"image", "AAAA"}},
       "Screenshot captured: 2560\u00d71440 pixels. Image attached \u2014 examine it and call click_at with the "
       "element's coordinates."},
      {"take_screenshot", json{{"width", 0}, {"height", 1440}},
       "Screenshot captured. Image attached \u2014 examine it and call click_at with the element's coordinates."},
      {"take_screenshot", json{{"height", 1440}},
       "Screenshot captured. Image attached \u2014 examine it and call click_at with the element's coordinates."},
      {"type_text", json{{"typed", 11}}, "Inserted 11 characters."},
      {"insert_at_cursor", json{{"inserted", 4}}, "Inserted 4 characters."},
      {"copy_to_clipboard", json{{"copied", 6}}, "Copied 6 characters to clipboard."},
      {"copy_to_clipboard", json{{"copied", -6}}, "Copied 0 characters to clipboard."},
      {"open_url", json{{"opened", "https://example.com/"}}, "Opened URL: https://example.com/"},
      {"open_url", json::object(), "Opened URL: ?"},
      {"write_file", json{{"written", 5}, {"path", "/tmp/a.txt"}}, "Written 5 bytes to /tmp/a.txt"},
      {"write_file", json{{"written", "5"}}, "Written 0 bytes to ?"},
      {"create_dir", json{{"created", "C:\\a\\b"}}, "{\"created\":\"C:\\\\a\\\\b\"}"},
      {"click_at", json{{"y", 2}, {"x", 1}, {"clicked", true}}, "{\"clicked\":true,\"x\":1,\"y\":2}"},
      {"read_file", json{{"error", 5}, {"content", "c"}}, "c"},
      {"unknown_tool", json("plain"), "\"plain\""},
  };
  for (const auto& c : cases) {
    // The tool name and the result are added to the message because the rows share this one check.
    EXPECT_EQ(render_tool_result(c.tool, c.result), c.text) << c.tool << " " << c.result.dump();
  }
}

}  // namespace
}  // namespace nimbrel
