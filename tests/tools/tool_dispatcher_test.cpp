// The dispatcher: exact name match, the argument reading rules as the bodies
// see them, the outcome's shape and the elapsed time.
#include "tools/tool_dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"

namespace nimbrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The members initialise in declaration order, and `desktop` is built from `log` and `env` from
// `desktop` and `clock`. Keep `env` below the others, or it is handed objects that are not yet
// constructed.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // pointer to a literal. The text then holds the real name, which is why `root_` is assigned
    // after the call.
    char tmpl[] = "/tmp/nimbrel-dispatch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed cleanup through `ec` instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ec);
  }

  OpLog log;
  FakeDesktop desktop{log};
  ManualClock clock;
  ToolEnv env{desktop, clock, nullptr};
  fs::path root_;
};

// Both kinds of early failure share one outcome: no success, a single `error` key and no time
// spent. A row therefore needs just the name, the arguments and the message.
TEST_F(DispatcherTest, NamesAndArgumentsThatFailBeforeTheBody) {
  const std::string never = (root_ / "never.txt").string();
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // The first four rows miss by letter case, a trailing space, a leading space and an empty name,
  // and the message quotes the name untrimmed. The rest name real tools. Arguments that are not an
  // object, an absent key and a value of the wrong kind all give the same "missing" text.
  // write_file without a path complains of the path, and asks for content once the path is good.
  const std::vector<Case> cases = {
      {"Take_Screenshot", json::object(), "Unknown tool: Take_Screenshot"},
      {"take_screenshot ", json::object(), "Unknown tool: take_screenshot "},
      {" read_file", json{{"path", never}}, "Unknown tool:  read_file"},
      {"", json::object(), "Unknown tool: "},
      {"read_file", json(nullptr), "missing path"},
      {"read_file", json::array(), "missing path"},
      {"read_file", json{{"path", 42}}, "missing path"},
      {"list_dir", json{{"path", json::array({"/"})}}, "missing path"},
      {"write_file", json{{"content", "x"}}, "missing path"},
      {"write_file", json{{"path", never}}, "missing content"},
      {"write_file", json{{"path", never}, {"content", nullptr}}, "missing content"},
      {"create_dir", json{{"path", true}}, "missing path"},
      {"run_command", json{{"args", {"x"}}}, "missing program"},
      {"run_command", json("ls"), "missing program"},
      {"open_url", json{{"url", 5}}, "missing url"},
      {"open_path", json::object(), "missing path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const ToolOutcome out = execute_tool(env, c.name, c.args);
    EXPECT_FALSE(out.success);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(out.result, (json{{"error", c.error}}));
    // Nothing moves the manual clock here, so the start and end readings are equal.
    EXPECT_EQ(out.duration_ms, 0u);
  }
  // Nothing reached the desktop or the disk.
  EXPECT_TRUE(log.entries().empty()) << json(log.entries()).dump();
  EXPECT_FALSE(fs::exists(never));
}

// For optional keys a value of the wrong kind acts as if the key were absent, so the tool succeeds
// with its default. The required keys of the test above fail instead.
TEST_F(DispatcherTest, KeysOfTheWrongKindTakeTheirDefaults) {
  // A text default: copy_to_clipboard's `text` given as a number copies "".
  auto out = execute_tool(env, "copy_to_clipboard", json{{"text", 5}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result, (json{{"copied", 0}, {"success", true}}));

  // A mode that is not a string reads as "overwrite".
  const std::string file = (root_ / "f.txt").string();
  out = execute_tool(env, "write_file", json{{"path", file}, {"content", "abc"}, {"mode", 1}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result, (json{{"mode", "overwrite"}, {"path", file}, {"written", 3}}));

  // A list of texts keeps its strings in order and skips everything else.
  desktop.script_child("git", FakeChildScript{" M a.txt\n", "", 0, std::nullopt});
  // 7 and nullptr are dropped from `args` without failing the call, so the child receives two
  // arguments, not four.
  out = execute_tool(env, "run_command",
                     json{{"program", "git"}, {"args", {"status", 7, nullptr, "-s"}}, {"working_dir", 3}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result, (json{{"exit_code", 0}, {"stderr", ""}, {"stdout", " M a.txt\n"}, {"success", true}}));
  const auto starts = log.entries("child.start");
  ASSERT_EQ(starts.size(), 1u);
  // Standing alone, two strings in braces make an array. Nested in an outer list of such pairs
  // they would become a key and its value.
  EXPECT_EQ(starts[0]["args"], json({"status", "-s"}));
  EXPECT_EQ(starts[0]["cwd"], "");  // `working_dir` that is not a string is absent
}

// Each pair of calls differs just in keys the tool does not read, so equal results show that
// nothing leaks from them into the answer.
TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  const auto plain = execute_tool(env, "take_screenshot", json::object());
  const auto extra = execute_tool(env, "take_screenshot", json{{"quality", 10}, {"monitor", 2}});
  ASSERT_TRUE(plain.success) << plain.result.dump();
  EXPECT_TRUE(extra.success);
  EXPECT_EQ(plain.result, extra.result);
  // Keys serialise sorted, whatever order the body built them in.
  const std::string text = plain.result.dump();
  // The checks pin the start and the end of the text and leave the image data between them open.
  // "height" comes before "image_b64" and "width" because the json object orders its keys by name.
  EXPECT_TRUE(text.starts_with("{\"height\":1080,\"image_b64\":\"")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\",\"width\":1920}"));

  // `x` is a key of the answer but not an argument, so the 5 passed in must not turn up in place
  // of the 0.
  EXPECT_EQ(execute_tool(env, "get_cursor_position", json{{"x", 5}}).result,
            (json{{"note", "Cursor position not tracked in real-time"}, {"x", 0}, {"y", 0}}));
}

TEST_F(DispatcherTest, BodyFailuresArriveUnchanged) {
  // The last argument limits the scripted failure to one call. The text must reach `error` word
  // for word, with no prefix from the dispatcher.
  desktop.failures().set("clipboard.set_text", "Clipboard is held by another program", 1);
  const auto out = execute_tool(env, "copy_to_clipboard", json{{"text", "hi"}});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.result, (json{{"error", "Clipboard is held by another program"}}));
}

// A body that takes a set time on the manual clock.
ManualClock* g_clock = nullptr;

// The body has no captures, so it finds the clock through `g_clock`, which must be set before the
// call. It advances 1,002,999,999 ns, one nanosecond short of 1003 ms.
ToolAnswer slow_failure(ToolEnv&, const json&) {
  g_clock->advance(std::chrono::seconds(1) + std::chrono::nanoseconds(2'999'999));
  return std::unexpected(std::string("boom"));
}

// One nanosecond short of a millisecond, to show that a part of a millisecond counts as 0. The
// arguments are echoed so the test can see that they reached the body.
ToolAnswer quick_success(ToolEnv&, const json& args) {
  g_clock->advance(std::chrono::nanoseconds(999'999));
  return json{{"echo", args}};
}

// Uses its own table with dispatch_tool, so the bodies can control exactly how much time passes
// between the two clock readings.
TEST_F(DispatcherTest, DurationCoversTheBodyInWholeMilliseconds) {
  g_clock = &clock;
  const ToolEntry table[] = {{"slow", slow_failure}, {"quick", quick_success}};

  auto out = dispatch_tool(env, table, "slow", json::object());
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.result, (json{{"error", "boom"}}));
  // 1002.999999 ms is cut to 1002; rounding would give 1003. The failing body is timed just like a
  // successful one.
  EXPECT_EQ(out.duration_ms, 1002u);

  out = dispatch_tool(env, table, "quick", json{{"a", 1}});
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.result, (json{{"echo", {{"a", 1}}}}));
  EXPECT_EQ(out.duration_ms, 0u);

  // The name is known to execute_tool but absent from this table, so dispatch_tool must look no
  // further than the table it was given.
  out = dispatch_tool(env, table, "take_screenshot", json::object());
  EXPECT_EQ(out.result, (json{{"error", "Unknown tool: take_screenshot"}}));
  // `clock` belongs to the fixture and dies with it, so the global must not keep pointing at it.
  g_clock = nullptr;
}

// insert reports false in `second` for a name already in the set, so a duplicate fails with that
// name in the message. A null body would otherwise show up only when its tool is called.
TEST_F(DispatcherTest, TableNamesAreDistinct) {
  std::set<std::string_view> names;
  for (const auto& entry : tool_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_NE(entry.body, nullptr) << entry.name;
  }
}

}  // namespace
}  // namespace nimbrel
