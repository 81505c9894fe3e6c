/*
 * Checks the records of a control run: the JSON text written for a monitor rectangle and for the
 * key labels, the conversion of an overlay's place to logical pixels, and what a new run shares
 * with its engine. The JSON tests compare whole dumped strings, so field order and number format
 * are pinned too.
 */
#include "control/records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace nimbrel {
namespace {

TEST(MonitorRectJson, ShortestNumbersAndNullForNonFinite) {
  EXPECT_EQ(monitor_rect_json({10, 20.5, 300, 0.1}).dump(), R"({"x":10.0,"y":20.5,"width":300.0,"height":0.1})");
  // JSON has no NaN or infinity, so both become null. Negative zero keeps its sign.
  EXPECT_EQ(monitor_rect_json({std::nan(""), std::numeric_limits<double>::infinity(), -0.0, 1e300}).dump(),
            R"({"x":null,"y":null,"width":-0.0,"height":1e+300})");
  // Every written number reads back exactly.
  const double third = 1.0 / 3.0;
  // One third has no short decimal form, so a writer that rounded to a few digits would fail here.
  const auto back = nlohmann::json::parse(monitor_rect_json({third, 0, 0, 0}).dump());
  EXPECT_EQ(back["x"].get<double>(), third);
}

// Subtracts the monitor's origin, then divides by the scale: (2020 - 1920) / 2.0 = 50 and 600 /
// 2.0 = 300. The third monitor lies left of the primary one, where -1000 - (-1920) = 920 stays
// positive.
TEST(OverlayOrigin, RelativeToTheMonitorInLogicalPixels) {
  struct Case {
    PhysicalPosition pos;
    PhysicalSize size;
    Rect monitor;
    double scale;
    MonitorRect expected;
  };
  const Case cases[] = {
      {{100, 50}, {800, 600}, {0, 0, 1920, 1080}, 1.0, {100, 50, 800, 600}},
      {{2020, 150}, {600, 400}, {1920, 0, 2560, 1440}, 2.0, {50, 75, 300, 200}},
      {{-1000, 30}, {300, 90}, {-1920, 0, 1920, 1080}, 1.5, {920 / 1.5, 20, 200, 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_origin(c.pos, c.size, c.monitor, c.scale), c.expected);
}

TEST(ControlKeysJson, LabelsOrNullInFieldOrder) {
  EXPECT_EQ(control_keys_json({}).dump(), R"({"play":null,"stop":null,"allow":null,"deny":null})");
  EXPECT_EQ(control_keys_json({"Ctrl+Alt+P", "Ctrl+Alt+Q", "Ctrl+Alt+Y", std::nullopt}).dump(),
            R"({"play":"Ctrl+Alt+P","stop":"Ctrl+Alt+Q","allow":"Ctrl+Alt+Y","deny":null})");
}

TEST(ControlRunRecord, BuiltInRunSharesFlagsAndHubWithItsEngine) {
  ManualClock clock;
  BarLayout bar;
  bar.monitor = {0, 0, 1920, 1080};
  bar.scale_factor = 1.25;
  auto hub = new_control_status(0, clock);
  auto run = make_control_run(bar, "Open mail", std::string(kBuiltInAgentName), {}, {1, 2, 3, 4}, hub, {5, 6});
  EXPECT_EQ(run->agent, "Nimbrel");
  EXPECT_EQ(run->instruction, "Open mail");
  EXPECT_EQ(run->hub, hub);
  EXPECT_EQ(run->engine->shared_hub(), hub);
  EXPECT_EQ(run->engine->monitor(), bar.monitor);
  EXPECT_EQ(run->engine->engine_pointer(), (PointerPoint{5, 6}));
  EXPECT_EQ(run->engine->last_shot_epoch(), std::nullopt);
  EXPECT_EQ(run->engine->skip_window().load(), 0u);
  EXPECT_FALSE(run->engine->gliding().load());
  // A flip of the bar edge by the engine is what the run's layout sees.
  run->engine->bar().bar_at_bottom->store(true);
  // The flags are held through pointers, so layout copies share one value. This is checked from
  // engine to run, and below from run to engine.
  EXPECT_TRUE(run->bar.bar_at_bottom->load());
  run->bar.bar_tall->store(true);
  EXPECT_TRUE(run->engine->bar().bar_tall->load());
  ASSERT_NE(run->agent_manager, nullptr);
  // A new run has its manager already, but the session inside is still null.
  EXPECT_EQ(*run->agent_manager->agent_session.lock(), nullptr);
}

// Even runs built from equal default layouts get flags of their own, so one run cannot move the
// other's bar.
TEST(ControlRunRecord, TwoRunsShareNothing) {
  ManualClock clock;
  auto first = make_control_run({}, "a", "Nimbrel", {}, {}, new_control_status(0, clock), {});
  auto second = make_control_run({}, "b", "Nimbrel", {}, {}, new_control_status(0, clock), {});
  EXPECT_NE(first->hub, second->hub);
  EXPECT_NE(first->bar.bar_at_bottom, second->bar.bar_at_bottom);
  EXPECT_NE(first->bar.bar_tall, second->bar.bar_tall);
  EXPECT_NE(first->engine, second->engine);
  EXPECT_NE(first->agent_manager, second->agent_manager);
}

TEST(OwnScreenTools, NineNamesInOrder) {
  EXPECT_EQ(kOwnScreenToolNames.size(), 9u);
  EXPECT_EQ(kOwnScreenToolNames.front(), "screenshot");
  EXPECT_EQ(kOwnScreenToolNames.back(), "ask_user");
}

}  // namespace
}  // namespace nimbrel
