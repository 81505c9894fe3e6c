/*
 * Checks the functions that turn a model's coordinates into pointer, keyboard, wheel and capture
 * calls, starting with the pure arithmetic and moving on to calls that reach a desktop. The later
 * tests share DesktopFixture, where a FakeDesktop records what it carried out in an OpLog and a
 * ManualClock stands still until a test advances it. A test arranges monitors, windows, pointer or
 * failures on the fake, calls the function, and reads the effect from the log, the ControlHub
 * snapshot or the engine's stored pointer. Glides sleep on that clock, so tests that follow one
 * step by step run it on a second thread while the test thread moves time.
 */
#include "control/desktop.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "capture/jpeg.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Large monitors are shrunk with their proportions kept, and smaller ones such as 1366x768 keep
// their size. For 5120x1440 the width comes down to 1568 and the height to 1440 * 1568 / 5120 =
// 441. A side of zero comes out as 1, so the result still describes an image.
TEST(ScreenshotSize, Table) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {1920, 1080, 1429, 804}, {2560, 1440, 1429, 804}, {3840, 2160, 1429, 804}, {1600, 900, 1429, 804},
      {1366, 768, 1366, 768},  {1280, 720, 1280, 720},  {5120, 1440, 1568, 441}, {0, 0, 1, 1},
      {1, 1, 1, 1},            {0, 1080, 1, 1080},      {100, 0, 100, 1},
  };
  for (const auto& [w, h, sw, sh] : cases) {
    EXPECT_EQ(screenshot_size(w, h), std::make_pair(sw, sh)) << w << "x" << h;
  }
}

// A screenshot pixel stands for the screen pixel under its centre, hence the added half. With a
// 1429 pixel wide shot of a 1920 pixel monitor, x = 714 gives 714.5 * 1920 / 1429 = 960, and the
// last column 1428 gives 1919.3, cut to 1919. The monitor's corner is added afterwards, so the
// same x on a monitor starting at -1920 becomes -960.
TEST(ScreenshotToScreen, MapsPixelCentres) {
  const Rect full_hd{0, 0, 1920, 1080};
  const Rect left_of_primary{-1920, 0, 1920, 1080};
  struct Case {
    Rect monitor;
    std::int64_t x, y;
    // Empty means that the point must be refused.
    std::optional<PhysicalPosition> expected;
  };
  const Case cases[] = {
      {full_hd, 0, 0, PhysicalPosition{0, 0}},
      {full_hd, 714, 402, PhysicalPosition{960, 540}},
      {full_hd, 1428, 803, PhysicalPosition{1919, 1079}},
      {left_of_primary, 714, 402, PhysicalPosition{-960, 540}},
      {Rect{0, 0, 1366, 768}, 1365, 767, PhysicalPosition{1365, 767}},
      {full_hd, 1429, 0, std::nullopt},
      {full_hd, -1, 5, std::nullopt},
      {full_hd, 0, 804, std::nullopt},
  };
  for (const auto& c : cases) {
    auto point = screenshot_to_screen(c.monitor, c.x, c.y);
    if (c.expected) {
      // The message after the assertion is evaluated only when it fails, which is the one case
      // where there is an error to read.
      ASSERT_TRUE(point) << c.x << "," << c.y << ": " << point.error();
      EXPECT_EQ(*point, *c.expected) << c.x << "," << c.y;
    } else {
      ASSERT_FALSE(point);
    }
  }
  EXPECT_EQ(screenshot_to_screen(full_hd, 1429, 0).error(), "(1429, 0) is outside the 1429x804 screenshot.");
  EXPECT_EQ(screenshot_to_screen(full_hd, -1, 5).error(), "(-1, 5) is outside the 1429x804 screenshot.");
}

// The payload is relative to the monitor's corner and divided by the scale factor. In the second
// half the corner is (-1920, 100), so screen point (-960, 640) becomes (960, 540) at scale 1.
TEST(ControlEffect, LogicalPixelsFromTheMonitorCorner) {
  BarLayout bar;
  bar.monitor = {0, 0, 2880, 1620};
  bar.scale_factor = 1.5;
  const auto payload = control_effect_payload(bar, "click", 100, 200);
  EXPECT_EQ(payload["kind"], "click");
  EXPECT_DOUBLE_EQ(payload["x"].get<double>(), 100 / 1.5);
  EXPECT_DOUBLE_EQ(payload["y"].get<double>(), 200 / 1.5);
  bar.monitor = {-1920, 100, 1920, 1080};
  bar.scale_factor = 1.0;
  EXPECT_EQ(control_effect_payload(bar, "aim", -960, 640).dump(), R"({"kind":"aim","x":960.0,"y":540.0})");
}

TEST(Glide, StepCountsAndEase) {
  const std::pair<double, std::uint32_t> cases[] = {{0, 12}, {100, 14}, {1000, 29}, {1600, 39}, {5000, 39}};
  for (const auto& [d, n] : cases) EXPECT_EQ(glide_steps(d), n) << d;
  EXPECT_DOUBLE_EQ(glide_ease(0), 0);
  EXPECT_DOUBLE_EQ(glide_ease(0.25), 0.0625);
  EXPECT_DOUBLE_EQ(glide_ease(0.5), 0.5);
  EXPECT_DOUBLE_EQ(glide_ease(0.75), 0.9375);
  EXPECT_DOUBLE_EQ(glide_ease(1), 1);
}

// Members are built in the order they are declared, and later ones take earlier ones: the desktop
// holds the log, and the hub is made with the clock. Keep that order when adding members.
struct DesktopFixture : ::testing::Test {
  OpLog log;
  FakeDesktop desktop{log};
  ManualClock clock;
  std::shared_ptr<ControlHub> hub = new_control_status(0, clock);
  std::shared_ptr<ControlRun> run;

  DesktopFixture() {
    desktop.set_monitors({Monitor{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
    BarLayout bar;
    bar.monitor = {0, 0, 1920, 1080};
    // The last argument is the engine's first idea of where the pointer is, the centre of the
    // monitor. The tests of user movement measure from it.
    run = make_control_run(bar, "task", "Nimbrel", {}, {}, hub, {960, 540});
  }
  EngineContext& engine() { return *run->engine; }
  std::vector<nlohmann::json> ops(std::string_view name) { return log.entries(name); }
};

// Modifiers go down in the order written and come up in reverse, around a single click of the key.
// A modifier alone, as in "win", is pressed and released with nothing between. Special keys are
// logged as numbers and characters as quoted strings, which is why "a" keeps its quotes.
TEST_F(DesktopFixture, KeyComboPressesModifiersAroundTheKey) {
  press_key_combo(desktop, *parse_key_combo("ctrl+shift+esc"));
  std::vector<std::string> seen;
  for (const auto& e : ops("key")) seen.push_back(e["key"].dump() + " " + e["press"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"17 down", "16 down", "27 click", "16 up", "17 up"}));

  log.clear();
  press_key_combo(desktop, *parse_key_combo("alt+F4"));
  press_key_combo(desktop, *parse_key_combo("a"));
  press_key_combo(desktop, *parse_key_combo("win"));
  seen.clear();
  for (const auto& e : ops("key")) seen.push_back(e["key"].dump() + " " + e["press"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"18 down", "115 click", "18 up", "\"a\" click", "91 down", "91 up"}));
}

TEST_F(DesktopFixture, KeyComboFailureStillReleasesEveryModifier) {
  // The count covers the next two sends, after which sending works again. A failed send leaves no
  // log entry, so the log shows only what got through.
  desktop.failures().set("key", "no keyboard", 2);  // ctrl down works? no: first two sends fail
  auto r = press_key_combo(desktop, *parse_key_combo("ctrl+shift+s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no keyboard");
  // Ctrl down failed: no further press; shift up failed too, ctrl up went through.
  std::vector<std::string> seen;
  for (const auto& e : ops("key")) seen.push_back(e["key"].dump() + " " + e["press"].get<std::string>());
  // Both modifiers are released although neither press succeeded, because a key left down would
  // alter whatever the user types next. The caller still gets the first error.
  EXPECT_EQ(seen, (std::vector<std::string>{"17 up"}));
}

TEST_F(DesktopFixture, WheelButtonsAndTyping) {
  ASSERT_TRUE(scroll_wheel(desktop, 3, 0));
  ASSERT_TRUE(scroll_wheel(desktop, 0, -2));
  // A turn of zero notches on both axes succeeds without sending anything, which is why only two
  // entries are expected below.
  ASSERT_TRUE(scroll_wheel(desktop, 0, 0));
  const auto scrolls = ops("scroll");
  ASSERT_EQ(scrolls.size(), 2u);
  EXPECT_EQ(scrolls[0]["axis"], "vertical");
  EXPECT_EQ(scrolls[0]["notches"], 3);
  EXPECT_EQ(scrolls[1]["axis"], "horizontal");
  EXPECT_EQ(scrolls[1]["notches"], -2);
  desktop.failures().set("scroll", "wheel broke", 1);
  auto failed = scroll_wheel(desktop, 1, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "wheel broke");
  EXPECT_EQ(ops("scroll").size(), 2u);  // the horizontal turn is not tried

  ASSERT_TRUE(mouse_button(desktop, MouseButton::right, Press::click));
  EXPECT_EQ(ops("button").back()["button"], "right");
  ASSERT_TRUE(type_text(desktop, "héllo\n"));
  EXPECT_EQ(ops("text").back()["text"], "héllo\n");
}

TEST_F(DesktopFixture, SettingThePointerNudgesTheWindowUnderIt) {
  ASSERT_TRUE(set_pointer_position(desktop, 10, 20));
  EXPECT_EQ(ops("pointer.move").back()["x"], 10.0);
  // The absolute move is followed by one relative move, so the window under the pointer gets a
  // movement event of its own.
  EXPECT_EQ(ops("pointer.move_by").size(), 1u);
  desktop.failures().set("pointer.move", "denied", 1);
  EXPECT_EQ(set_pointer_position(desktop, 1, 1).error(),
            "The pointer could not be moved. An administrator window may be in front.");
}

// The distance is judged on each axis separately, from the engine's pointer at (960, 540). At
// (948, 528) both axes are off by 12, a straight distance of about 17, and this still does not
// count as the user moving.
TEST_F(DesktopFixture, UserMovementCountsFrom13Pixels) {
  const std::tuple<double, double, bool> cases[] = {
      {960, 540, false}, {972, 540, false}, {948, 528, false}, {973, 540, true}, {960, 527, true}};
  for (const auto& [x, y, moved] : cases) {
    desktop.user_moves_pointer({x, y});
    EXPECT_EQ(pointer_moved_by_user(desktop, engine()), moved) << x << "," << y;
  }
}

TEST_F(DesktopFixture, PauseIfUserMovedOnlyWhileRunningPastTheGrace) {
  // Countdown: the reference follows the user's pointer.
  desktop.user_moves_pointer({100, 100});
  pause_if_user_moved(desktop, engine());
  EXPECT_EQ(engine().engine_pointer(), (PointerPoint{100, 100}));

  // Running starts at the clock's present time, and the 700 ms grace is measured from here.
  ASSERT_TRUE(begin_control_run(*hub));
  desktop.user_moves_pointer({400, 400});  // within 700 ms of running
  pause_if_user_moved(desktop, engine());
  EXPECT_EQ(hub->snapshot().phase, ControlPhase::running);
  EXPECT_EQ(engine().engine_pointer(), (PointerPoint{400, 400}));

  // The grace ends exactly at 700 ms. While the gliding flag is set the check neither pauses nor
  // takes over the new position. The reference therefore stays at (400, 400), and the same pointer
  // at (800, 400) causes the pause once the flag is cleared.
  clock.advance(700ms);
  engine().gliding().store(true);
  desktop.user_moves_pointer({800, 400});
  pause_if_user_moved(desktop, engine());  // the engine is moving it itself
  EXPECT_EQ(hub->snapshot().phase, ControlPhase::running);
  engine().gliding().store(false);
  pause_if_user_moved(desktop, engine());
  EXPECT_EQ(hub->snapshot().phase, ControlPhase::paused);
  EXPECT_EQ(hub->snapshot().note, "You moved the mouse");

  desktop.user_moves_pointer({10, 10});  // paused: never pauses again, reference follows
  pause_if_user_moved(desktop, engine());
  // The pause raised the epoch from 0 to 1, and the second check must not raise it again.
  EXPECT_EQ(hub->snapshot().epoch, 1u);
  EXPECT_EQ(engine().engine_pointer(), (PointerPoint{10, 10}));
}

// Windows are listed front to back and the first one containing the point answers, except the id
// given to be skipped. The last fact tells whether the window belongs to this process. A point
// over no window, or the id 0, gives empty facts.
TEST_F(DesktopFixture, WindowUnderAPoint) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  desktop.set_windows({
      WindowInfo{.id = 7, .title = "HUD", .class_name = "nimbrel", .pid = own, .bounds = {0, 0, 100, 100}},
      WindowInfo{.id = 8, .title = "Bar", .class_name = "nimbrel", .pid = own, .bounds = {100, 0, 100, 100}},
      WindowInfo{.id = 9, .title = "cmd", .class_name = "ConsoleWindowClass", .pid = 4242, .bounds = {0, 0, 1920, 1080}},
  });
  // The HUD (7) is looked through: the window beneath it answers.
  EXPECT_EQ(window_at_point(desktop, 7, 50, 50), (WindowFacts{"ConsoleWindowClass", "cmd", 9, false}));
  EXPECT_EQ(window_at_point(desktop, 7, 150, 50), (WindowFacts{"nimbrel", "Bar", 8, true}));
  EXPECT_EQ(window_at_point(desktop, 7, 500, 500), (WindowFacts{"ConsoleWindowClass", "cmd", 9, false}));
  EXPECT_EQ(window_at_point(desktop, 7, 5000, 5000), WindowFacts{});
  EXPECT_EQ(window_info(desktop, 0), WindowFacts{});
  // Empty facts name no window, so nothing is sent. The single log entry comes from the second
  // call, which also shows that the lookups above write nothing to the log.
  bring_to_front(desktop, WindowFacts{});
  bring_to_front(desktop, window_info(desktop, 9));
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST_F(DesktopFixture, CaptureForModel) {
  // The number is the epoch to remember with the picture. It is stored only when the capture
  // succeeds, so after the failures below it stays at 5 and the engine does not believe that the
  // model has seen a newer screen.
  auto outcome = capture_for_model(desktop, engine(), 4, std::nullopt);
  ASSERT_FALSE(outcome.is_error);
  ASSERT_EQ(outcome.content.size(), 2u);
  EXPECT_EQ(outcome.content[0].kind, OutcomeItem::Kind::image);
  const auto jpeg = base64_decode(outcome.content[0].data);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg_size(*jpeg), (PhysicalSize{1429, 804}));
  EXPECT_EQ(outcome.content[1].text, "Screenshot is 1429x804. Give coordinates in its pixels.");
  EXPECT_EQ(engine().last_shot_epoch(), 4u);
  const auto json = action_outcome_json(outcome);
  EXPECT_EQ(json["content"][0]["mimeType"], "image/jpeg");
  EXPECT_EQ(json["isError"], false);

  auto with_prefix = capture_for_model(desktop, engine(), 5, "Clicked.");
  EXPECT_EQ(with_prefix.content[1].text, "Clicked. Screenshot is 1429x804. Give coordinates in its pixels.");

  desktop.failures().set("capture", "display gone", 1);
  auto failed = capture_for_model(desktop, engine(), 9, std::nullopt);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content.at(0).text, "The screen could not be captured: display gone");
  EXPECT_EQ(engine().last_shot_epoch(), 5u);

  // On a Wayland session the black picture an X11 program gets is no screen.
  desktop.set_session_kind(SessionKind::wayland);
  desktop.set_capture_colour(0x000000FF);
  auto black = capture_for_model(desktop, engine(), 10, std::nullopt);
  EXPECT_TRUE(black.is_error);
  EXPECT_EQ(black.content.at(0).text,
            "The screen could not be captured: a Wayland session shows Nimbrel only X11 applications, not the desktop");
  EXPECT_EQ(engine().last_shot_epoch(), 5u);
}

// The run keeps the 1920x1080 monitor it was made with while the layout now has only an 800x600
// one. The reason comes from the platform facts, which are swapped between the two rows.
TEST_F(DesktopFixture, RefusedCaptureIsWordedForTheSystem) {
  // The run's monitor is gone from the layout: the system would not copy it.
  desktop.set_monitors({Monitor{"other", {0, 0, 800, 600}, {0, 0, 800, 600}, 1.0, true}});
  const std::pair<PlatformFacts, std::string> rows[] = {
      {windows_platform_facts(), "Windows refused the copy (the screen may be locked)"},
      {linux_platform_facts("/home/ann", "/home/ann/Documents", "GNOME"),
       "The X server refused to copy the screen (the display may be locked or gone)"},
  };
  for (const auto& [facts, sentence] : rows) {
    desktop.set_platform_facts(facts);
    auto refused = capture_for_model(desktop, engine(), 11, std::nullopt);
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.content.at(0).text, "The screen could not be captured: " + sentence);
  }
}

TEST_F(DesktopFixture, RefusedPointerMoveIsWordedForTheSystem) {
  const std::pair<PlatformFacts, std::string> rows[] = {
      {windows_platform_facts(), "The pointer could not be moved. An administrator window may be in front."},
      {linux_platform_facts("/home/ann", "/home/ann/Documents", "GNOME"),
       "The pointer could not be moved. The X server refused the move (the display may be gone)."},
  };
  for (const auto& [facts, sentence] : rows) {
    desktop.set_platform_facts(facts);
    desktop.failures().set("pointer.move", "denied", 1);
    EXPECT_EQ(set_pointer_position(desktop, 1, 1).error(), sentence);
  }
}

TEST_F(DesktopFixture, SmallMonitorIsNotResized) {
  desktop.set_monitors({Monitor{"small", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.0, true}});
  BarLayout bar;
  bar.monitor = {0, 0, 1280, 720};
  // A second run is needed because the fixture's run is tied to the larger monitor given when it
  // was made.
  auto small = make_control_run(bar, "t", "Nimbrel", {}, {}, hub, {});
  auto outcome = capture_for_model(desktop, *small->engine, 0, std::nullopt);
  ASSERT_FALSE(outcome.is_error);
  EXPECT_EQ(jpeg_size(*base64_decode(outcome.content[0].data)), (PhysicalSize{1280, 720}));
}

// Drives a glide on the manual clock, one 12 ms step at a time.
struct GlideFixture : DesktopFixture {
  // The glide blocks on the manual clock, so it needs its own thread. On the test thread nobody
  // would be left to advance time.
  std::future<GlideResult> start(std::int32_t x, std::int32_t y) {
    return std::async(std::launch::async, [this, x, y] { return glide_pointer(desktop, engine(), x, y, 0); });
  }
  void step() {
    // Wait until the glide is asleep before moving the clock. Advancing earlier would be lost on
    // it, since its next sleep would start from the later time, and the steps counted by the test
    // would no longer match.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(12ms);
  }
};

TEST_F(GlideFixture, ArrivesExactlyOnTheTarget) {
  ASSERT_TRUE(begin_control_run(*hub));
  desktop.user_moves_pointer({0, 0});
  auto glide = start(100, 0);  // 100 px: 14 steps
  for (int i = 0; i < 14; ++i) step();
  EXPECT_TRUE(std::holds_alternative<GlideArrived>(glide.get()));
  const auto moves = ops("pointer.move");
  ASSERT_EQ(moves.size(), 14u);
  // The last step must land on the target itself, without a rounding remainder from the ease.
  EXPECT_EQ(moves.back()["x"], 100.0);
  EXPECT_EQ(engine().engine_pointer(), (PointerPoint{100, 0}));
  EXPECT_FALSE(engine().gliding().load());
  EXPECT_EQ(hub->snapshot().phase, ControlPhase::running);
}

TEST_F(GlideFixture, UserMovementOf13PixelsPausesTheRun) {
  ASSERT_TRUE(begin_control_run(*hub));
  desktop.user_moves_pointer({0, 0});
  auto glide = start(1000, 0);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The glide is asleep here, so its pointer holds still while it is read and the user's offset is
  // computed from it.
  const auto at = engine().engine_pointer();
  desktop.user_moves_pointer({static_cast<double>(at.x), static_cast<double>(at.y + 12)});
  clock.advance(12ms);  // 12 pixels: the glide goes on
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const auto next = engine().engine_pointer();
  // The offset is measured from the engine's newest point, so the earlier 12 pixels do not add up
  // with these 13. The run is only 12 ms old at this moment: the 700 ms grace does not apply to
  // movement during a glide.
  desktop.user_moves_pointer({static_cast<double>(next.x), static_cast<double>(next.y + 13)});
  clock.advance(12ms);
  EXPECT_TRUE(std::holds_alternative<GlideInterrupted>(glide.get()));
  EXPECT_EQ(hub->snapshot().phase, ControlPhase::paused);
  EXPECT_EQ(hub->snapshot().note, "You moved the mouse");
  EXPECT_FALSE(engine().gliding().load());
}

TEST_F(GlideFixture, StopsWhenTheRunIsInterruptedOrThePointerFails) {
  // Not running: interrupted before the first step.
  auto idle = glide_pointer(desktop, engine(), 10, 10, 0);
  EXPECT_TRUE(std::holds_alternative<GlideInterrupted>(idle));
  ASSERT_TRUE(begin_control_run(*hub));
  desktop.failures().set("pointer.move", "denied", 1);
  auto failed = glide_pointer(desktop, engine(), 10, 10, 0);
  ASSERT_TRUE(std::holds_alternative<GlideFailed>(failed));
  EXPECT_EQ(std::get<GlideFailed>(failed).text,
            "The pointer could not be moved. An administrator window may be in front.");
  EXPECT_FALSE(engine().gliding().load());
}

}  // namespace
}  // namespace nimbrel
