// open_url and open_path through the fake desktop's opener and its log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "tools/tool_dispatcher.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// Runs open_url and open_path through execute_tool and checks two sides of each call: the JSON
// answer, and the targets that reached the desktop's log. The fixture joins a fake desktop and a
// manual clock in one ToolEnv, and opened() turns the log's "open" entries into a plain list. Both
// tests walk a table and clear the log before each case, so that list holds only the current
// case's calls.
class BrowserToolsTest : public ::testing::Test {
 protected:
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& entry : log.entries("open")) out.push_back(entry["target"].get<std::string>());
    return out;
  }

  OpLog log;
  // Members are built in the order they are declared: log has to stand before desktop, and desktop
  // and clock before env, whose initialiser uses both.
  FakeDesktop desktop{log};
  ManualClock clock;
  ToolEnv env{desktop, clock, nullptr};
};

TEST_F(BrowserToolsTest, OpensExactlyWhatItIsGiven) {
  struct Case {
    std::string tool;
    std::string key;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"open_url", "url", "HTTPS://Example.com/Some Path?q=A"},
      {"open_url", "url", "/home/user/Documents"},  // no difference made between addresses and paths
      {"open_url", "url", " example.com "},         // nothing trimmed or added
      {"open_path", "path", "/home/user/Documents"},
      {"open_path", "path", "notes/../report.PDF"},
      {"open_path", "path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.target);
    log.clear();
    // The extra "browser" argument must change nothing: neither the answer nor the log entry may
    // differ from the bare target.
    const auto out = execute_tool(env, c.tool, json{{c.key, c.target}, {"browser", "other"}});
    ASSERT_TRUE(out.success) << out.result.dump();
    EXPECT_EQ(out.result, (json{{"opened", c.target}}));
    // Exactly one open is expected, even for the empty path: a list with one empty string, not an
    // empty list.
    EXPECT_EQ(opened(), std::vector<std::string>{c.target});
  }
}

TEST_F(BrowserToolsTest, FailuresOpenNothingOrNameTheOpenersReason) {
  struct Case {
    std::string tool;
    json args;
    std::optional<std::string> opener_failure;
    std::string error;
  };
  // The zero byte is joined as a char because a literal converted to std::string would end at it,
  // leaving a plain address that opens.
  const std::string nul_url = std::string("https://example.com/") + '\0' + "x";
  const std::vector<Case> cases = {
      {"open_url", json{{"url", 5}}, std::nullopt, "missing url"},
      {"open_url", json{{"path", "https://example.com"}}, std::nullopt, "missing url"},
      {"open_path", json::object(), std::nullopt, "missing path"},
      {"open_path", json{{"url", "/tmp"}}, std::nullopt, "missing path"},
      {"open_url", json{{"url", "https://example.com"}}, "No application handles https",
       "Cannot open URL: No application handles https"},
      {"open_path", json{{"path", "/tmp/a.xyz"}}, "No application is registered for this file",
       "Cannot open path: No application is registered for this file"},
      {"open_url", json{{"url", nul_url}}, std::nullopt, "Cannot open URL: the text contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    log.clear();
    // The desktop outlives the loop, so a failure set for an earlier case is removed first.
    desktop.failures().clear("open");
    if (c.opener_failure) desktop.failures().set("open", *c.opener_failure, 1);
    const auto out = execute_tool(env, c.tool, c.args);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.result, (json{{"error", c.error}}));
    // Holds for the opener's own failures too: a refused open leaves no "open" entry.
    EXPECT_TRUE(opened().empty());
  }
}

}  // namespace
}  // namespace nimbrel
