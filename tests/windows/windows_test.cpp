// Placement of the overlay, welcome and settings windows: the placement
// rules as tables, then the requests they make on the fake shell.
#include "windows/windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_app.h"

namespace nimbrel {
namespace {

using testing::FakeApp;
using testing::monitor_at;
using testing::op;

const Rect kFullHd{0, 0, 1920, 1080};

// Conversion drops the fraction instead of rounding down, so -7.9 gives -7 and not -8. Values
// beyond the 32-bit range must be clamped before the cast, because in C++ casting an out-of-range
// double or a NaN to an integer is undefined behaviour. 1e12 and infinity therefore end at the
// limits, and NaN becomes 0.
TEST(ToPixel, TruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(to_pixel(7.9), 7);
  EXPECT_EQ(to_pixel(-7.9), -7);
  EXPECT_EQ(to_pixel(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_pixel(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_pixel(std::nan("")), 0);
  EXPECT_EQ(to_pixel(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
}

struct PlacementCase {
  const char* name;
  std::vector<Monitor> monitors;
  // Pointer position in physical pixels, not the position of the window.
  std::int32_t x, y;
  PhysicalPosition expected;
};

// At scale 1 the window goes 20 right of and 40 above the pointer, then is clamped to 8 inside the
// monitor. The clamp reserves a 440 by 460 box: for the pointer at 1900, 1000 the wish is 1920,
// 960, and the limits are 1920 - 440 - 8 = 1472 and 1080 - 460 - 8 = 612.
TEST(OverlayPosition, PlacementTable) {
  const Monitor full_hd = monitor_at(kFullHd);
  const Monitor left_of_it = monitor_at(Rect{-1920, 0, 1920, 1080}, 1.0, std::nullopt, false);
  // Too small for the box: the right limit, 500 - 440 - 8 = 52, lies left of the left limit, 100 +
  // 8 = 108. The left and top limits must win, which gives 108, 58 wherever the pointer is.
  const Monitor narrow = monitor_at(Rect{100, 50, 400, 300});
  // A 4K monitor at scale 2 to the right of a scale-1 one.
  const Monitor hidpi = monitor_at(Rect{1920, 0, 3840, 2160}, 2.0, std::nullopt, false);
  const std::vector<PlacementCase> cases = {
      {"top clamped to the margin", {full_hd}, 100, 20, {120, 8}},
      {"bottom-right corner", {full_hd}, 1900, 1000, {1472, 612}},
      {"inside, unclamped", {full_hd}, 500, 500, {520, 460}},
      {"top-left corner", {full_hd}, 0, 0, {20, 8}},
      {"left edge", {full_hd}, -15, 500, {8, 460}},
      {"right edge", {full_hd}, 1919, 500, {1472, 460}},
      {"bottom edge", {full_hd}, 700, 1079, {720, 612}},
      {"second monitor to the left", {full_hd, left_of_it}, -500, 300, {-480, 260}},
      {"outside every monitor: the first one", {full_hd, left_of_it}, 5000, -900, {1472, 8}},
      {"narrow monitor: left + 8", {narrow}, 450, 200, {108, 58}},
      {"narrow monitor, pointer far left", {narrow}, -3000, 200, {108, 58}},
      {"no monitors: unclamped", {}, 5, 10, {25, -30}},
      // Scale 2: the pointer is tested against physical bounds, and the
      // offsets, margin and box are doubled.
      {"scale 2: beside the pointer", {full_hd, hidpi}, 3000, 1000, {3040, 920}},
      {"scale 2: bottom-right corner", {full_hd, hidpi}, 5700, 2100, {4864, 1224}},
      {"scale 2: top margin", {full_hd, hidpi}, 3000, 10, {3040, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_position(c.monitors, c.x, c.y), c.expected) << c.name;
  }
}

struct ResizeCase {
  const char* name;
  std::int32_t top;
  Rect work;
  double scale;
  double height;
  // Empty when the window already fits and must not be moved.
  std::optional<std::int32_t> new_top;
};

// The lowest allowed top is the work area's bottom minus the margin and the new height, both
// multiplied by the scale: 1040 - 8 - 460 = 572. A top equal to that limit stays. If the limit
// falls above the work area, its top edge is used without a margin: 440 - 8 - 600 = -168 becomes
// 40.
TEST(OverlayResizePosition, ResizeTable) {
  const std::vector<ResizeCase> cases = {
      {"moved up to 8 above the work area's bottom", 800, {0, 0, 1920, 1040}, 1.0, 460, 572},
      {"small enough to stay", 100, {0, 0, 1920, 1040}, 1.0, 152, std::nullopt},
      {"exactly at the limit stays", 580, {0, 0, 1920, 1040}, 1.0, 452, std::nullopt},
      {"taller than the work area: top of it", 300, {0, 40, 1920, 400}, 1.0, 600, 40},
      {"scale 1.5 counts physical pixels", 900, {0, 0, 2880, 1560}, 1.5, 460, 1560 - 12 - 690},
  };
  for (const auto& c : cases) {
    Monitor m = monitor_at(Rect{0, 0, 2880, 2000}, c.scale, c.work);
    auto moved = overlay_resize_position(PhysicalPosition{33, c.top}, m, c.height);
    if (!c.new_top) {
      EXPECT_FALSE(moved) << c.name;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional.
      ASSERT_TRUE(moved) << c.name;
      EXPECT_EQ(*moved, (PhysicalPosition{33, *c.new_top})) << c.name;  // x never changes
    }
  }
}

class WindowOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.desktop.set_monitors({monitor_at(kFullHd, 1.0, Rect{0, 0, 1920, 1040})});
    for (auto label : {"overlay", "welcome", "settings"}) fake.add_window(label);
    // Drops whatever the setup logged, so tests can compare the whole log.
    fake.log.clear();
  }
  FakeApp fake;
};

// The y of 612 comes from the full monitor height of 1080, not from the fixture's work area of
// 1040, which would give 572. Resizing, in contrast, measures against the work area.
TEST_F(WindowOps, ShowOverlayMovesShowsAndFocuses) {
  show_overlay_at(*fake.app, 1900, 1000);
  EXPECT_EQ(fake.log.entries(), (std::vector<nlohmann::json>{
                                    op("window.move", {{"label", "overlay"}, {"x", 1472}, {"y", 612}}),
                                    op("window.show", {{"label", "overlay"}}),
                                    op("window.focus", {{"label", "overlay"}}),
                                }));
}

// Show and focus must not depend on the move succeeding, or one refused move would leave the
// overlay hidden.
TEST_F(WindowOps, AFailedRequestDoesNotStopTheNextOnes) {
  fake.shell.failures().set("window.move", "no", 1);
  show_overlay_at(*fake.app, 10, 10);
  EXPECT_EQ(fake.ops_without(), (std::vector<nlohmann::json>{op("window.show", {{"label", "overlay"}}),
                                                             op("window.focus", {{"label", "overlay"}})}));
}

// The resize to 152 has to come before the hide, so that the next show starts from the compact
// height.
TEST_F(WindowOps, HideLeavesTheOverlayCompact) {
  resize_overlay_window(*fake.app, 460);
  hide_overlay_window(*fake.app);
  auto entries = fake.log.entries();
  // Guards the index below: size() is unsigned, so subtracting 2 from a shorter log would wrap
  // around.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], op("window.resize", {{"label", "overlay"}, {"width", 440.0}, {"height", 152.0}}));
  EXPECT_EQ(entries.back(), op("window.hide", {{"label", "overlay"}}));
  EXPECT_EQ(fake.shell.window("overlay")->size, (PhysicalSize{440, 152}));
}

// Growing to 460 at top 800 passes the limit of 572, so a move follows the resize. At top 100 with
// height 152 the limit is 1040 - 8 - 152 = 880, and no move is made.
TEST_F(WindowOps, ResizeMovesOnlyWhenTheBottomWouldPassTheLimit) {
  ASSERT_TRUE(fake.shell.set_window_position("overlay", PhysicalPosition{200, 800}));
  fake.log.clear();
  resize_overlay_window(*fake.app, 460);
  EXPECT_EQ(fake.log.entries(), (std::vector<nlohmann::json>{
                                    op("window.resize", {{"label", "overlay"}, {"width", 440.0}, {"height", 460.0}}),
                                    op("window.move", {{"label", "overlay"}, {"x", 200}, {"y", 572}}),
                                }));
  fake.log.clear();
  ASSERT_TRUE(fake.shell.set_window_position("overlay", PhysicalPosition{200, 100}));
  // Positioning the window is itself logged as a move, which would spoil the count below.
  fake.log.clear();
  resize_overlay_window(*fake.app, 152);
  EXPECT_EQ(fake.log.entries("window.move").size(), 0u);
}

// A missing signed-in test counts as signed out, just like one that returns false. Both calls open
// the welcome window instead, hence the same three requests twice.
TEST_F(WindowOps, SettingsNeedASignedInUser) {
  show_settings_window(*fake.app);  // no signed-in test registered: signed out
  set_signed_in_test(*fake.app, [](App&) { return false; });
  show_settings_window(*fake.app);
  const std::vector<nlohmann::json> welcome = {op("window.show", {{"label", "welcome"}}),
                                               op("window.unminimize", {{"label", "welcome"}}),
                                               op("window.focus", {{"label", "welcome"}})};
  std::vector<nlohmann::json> twice = welcome;
  twice.insert(twice.end(), welcome.begin(), welcome.end());
  EXPECT_EQ(fake.log.entries(), twice);
  EXPECT_FALSE(fake.shell.window("settings")->visible);

  fake.log.clear();
  set_signed_in_test(*fake.app, [](App&) { return true; });
  show_settings_window(*fake.app);
  auto entries = fake.log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], op("window.show", {{"label", "settings"}}));
  EXPECT_EQ(entries[1], op("window.focus", {{"label", "settings"}}));
  // Only the kind of request is compared here, not its other fields.
  EXPECT_EQ(entries[2]["op"], "window.center");
}

TEST(WindowOpsWithoutWindows, DoNothing) {
  FakeApp fake;
  // Signed in, so that the settings call gets past the sign-in check and meets the missing
  // settings window instead of turning to the welcome one.
  set_signed_in_test(*fake.app, [](App&) { return true; });
  show_overlay_at(*fake.app, 1, 1);
  hide_overlay_window(*fake.app);
  resize_overlay_window(*fake.app, 300);
  show_welcome_window(*fake.app);
  show_settings_window(*fake.app);
  EXPECT_TRUE(fake.log.entries().empty());
}

}  // namespace
}  // namespace nimbrel
