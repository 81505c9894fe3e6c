// The tool run step: the overlay handling around each tool, the record in the
// run's list and the audit log, the event and the returned text.
#include "agent/tool_run_step.h"

#include <thread>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using json = nlohmann::json;

struct Step {
  Step() {
    deps.emit = [this](std::string_view event, const json& payload) {
      log.push_back(std::string(event));
      events.push_back(payload);
    };
    deps.execute = [this](std::string_view tool, const json&) {
      // The stamp is manual clock time, so `execute@500` means run_tool let 500 ms pass on that
      // clock before it ran the tool.
      log.push_back("execute@" + std::to_string(elapsed_ms()));
      // Window 7 is in front at the start, so `front=42` in the log shows that the window is read
      // after the tool ran, not before.
      if (tool == "focus_window") front = 42;  // the tool brings a window forward
      ToolOutcome outcome;
      outcome.success = tool != "read_file";
      // The keys are given out of order; the JSON object sorts them, which is why the expected
      // texts begin with `height`.
      outcome.result = outcome.success ? json{{"width", 2}, {"image_b64", "x"}, {"height", 1}}
                                       : json{{"error", "No such file or directory (os error 2)"}};
      outcome.duration_ms = 17;
      return outcome;
    };
    deps.hide_overlay = [this] { log.push_back("hide"); };
    deps.show_overlay = [this] { log.push_back("show"); };
    deps.foreground_window = [this] {
      log.push_back("read-front");
      return front;
    };
    deps.set_foreground_window = [this](WindowId id) { log.push_back("front=" + std::to_string(id)); };
    deps.write_audit = [this](const AuditEntry& entry) { log.push_back("audit:" + entry.result); };
    deps.clock = &clock;
  }
  long elapsed_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count());
  }
  std::string run(std::string tool) {
    std::string text;
    // run_tool may sleep on the manual clock, so it needs a thread of its own while this one moves
    // the time on. A tool without a wait shows no sleeper, and the advance loop is skipped.
    std::thread worker([&] { text = run_tool(ToolRunRequest{"id-1", std::move(tool), "user", json{{"x", 1}}}, records, deps); });
    // Let any overlay wait pass on the manual clock, 50 ms at a time.
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(300))) {
      while (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(50));
    }
    worker.join();
    return text;
  }

  ManualClock clock;
  // Reads `clock`, so it has to be declared after it.
  Clock::SteadyTime start = clock.steady_now();
  ToolRunDeps deps;
  std::optional<WindowId> front = 7;
  std::vector<std::string> log;
  std::vector<json> events;
  std::vector<AuditEntry> records;
};

TEST(ToolRunStep, OverlayHandlingByTool) {
  struct Case {
    const char* tool;
    std::vector<std::string> log;
  };
  // Tool names are matched by exact spelling: `Click_At` runs at once and gets none of the overlay
  // steps of `click_at`.
  const Case cases[] = {
      {"click_at", {"hide", "execute@500", "read-front", "show", "front=7", "audit:ok", "tool-result"}},
      {"focus_window", {"hide", "execute@500", "read-front", "show", "front=42", "audit:ok", "tool-result"}},
      {"take_screenshot", {"hide", "execute@150", "read-front", "show", "front=7", "audit:ok", "tool-result"}},
      {"read_file", {"execute@0", "audit:error", "tool-result"}},
      {"Click_At", {"execute@0", "audit:ok", "tool-result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Step step;
    step.run(c.tool);
    EXPECT_EQ(step.log, c.log);
  }
}

TEST(ToolRunStep, RecordsEventAndText) {
  Step ok;
  EXPECT_EQ(ok.run("take_screenshot"), R"({"height":1,"image_b64":"x","width":2})");
  ASSERT_EQ(ok.records.size(), 1u);
  EXPECT_EQ(ok.records[0].tool, "take_screenshot");
  EXPECT_EQ(ok.records[0].args, (json{{"x", 1}}));
  EXPECT_EQ(ok.records[0].approved_by, "user");
  EXPECT_EQ(ok.records[0].duration_ms, 17u);
  EXPECT_EQ(ok.events.at(0).dump(),
            R"({"call_id":"id-1","duration_ms":17,"name":"take_screenshot","result":{"height":1,"image_b64":"x","width":2},"success":true})");

  Step failed;
  EXPECT_EQ(failed.run("read_file"), R"x({"error":"No such file or directory (os error 2)"})x");
  EXPECT_EQ(failed.records.at(0).result, "error");
  EXPECT_EQ(failed.events.at(0)["success"], false);
}

}  // namespace
}  // namespace nimbrel
