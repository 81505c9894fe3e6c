// The run's windows and events on the fake shell: the control bar's place,
// opening and closing the HUD and the bar on the run's monitor, the status
// emitter and the 33 ms pointer follower on a manual clock.
#include "control/windows.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "control/desktop.h"
#include "control/state.h"
#include "core/app.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The work area equals the bounds, so no taskbar strip takes part in the expected positions.
Monitor monitor_at(Rect bounds, double scale, bool primary) {
  Monitor m;
  m.name = "m";
  m.bounds = bounds;
  m.work_area = bounds;
  m.scale_factor = scale;
  m.primary = primary;
  return m;
}

// Polls until `done` holds; false after 10 s of real time (a stuck test).
bool eventually(const std::function<bool()>& done) {
  // Measured on the real clock, since the fixture's manual clock stands still unless a test
  // advances it and would never reach a limit.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

const Rect kPrimary{0, 0, 1920, 1080};
// A 1.25-scaled monitor to the right of the primary one.
const Rect kSecond{1920, 0, 2400, 1350};

// Fixture for the window, emitter and pointer tests: an App on the fake shell with two monitors, a
// manual clock and a runtime for background tasks. Tests build their run with make_run and then
// read what happened from the shell's windows and events and from the operation log.
struct ControlWindows : ::testing::Test {
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  // Held by pointer so that the destructor can end it first. By declaration order alone, `app`
  // would be destroyed before the runtime whose tasks may still use it.
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(RuntimeOptions{2, 8, 1s});
  App app{shell, desktop, *runtime, clock};

  ControlWindows() { desktop.set_monitors({monitor_at(kPrimary, 1.0, true), monitor_at(kSecond, 1.25, false)}); }
  ~ControlWindows() override { runtime.reset(); }  // tasks end before the fakes go

  // By default the run sits on the scaled second monitor, where mixing up physical and logical
  // pixels shows at once. Its start pointer (2420, 250) is the logical point (400, 200) there:
  // (2420 - 1920) / 1.25 and 250 / 1.25.
  std::shared_ptr<ControlRun> make_run(Rect monitor = kSecond, double scale = 1.25) {
    BarLayout bar;
    bar.app = &app;
    bar.monitor = monitor;
    bar.scale_factor = scale;
    ControlKeys keys{"Ctrl+Alt+P", "Ctrl+Alt+Q", std::nullopt, std::nullopt};
    return make_control_run(bar, "Rename the files", "Nimbrel", keys, MonitorRect{10, 20.5, 440, 152},
                            new_control_status(0, clock), PointerPoint{2420, 250});
  }

  // Keeps the order of emission, which the tests use to tell the HUD's event from the bar's.
  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : shell.events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  // Leaves out other log entries, such as captures, so that expected orders list window and
  // shortcut calls alone.
  std::vector<json> window_ops() const {
    std::vector<json> out;
    for (auto& e : log.entries()) {
      const auto op = e["op"].get<std::string>();
      if (op.starts_with("window.") || op.starts_with("shortcut.")) out.push_back(e);
    }
    return out;
  }
};

TEST_F(ControlWindows, ControlViewWritesItsKeysInFieldOrder) {
  auto run = make_run();
  // Compared as text, which also fixes the key order and the number format: origin values are
  // written as floating point, so 10 appears as 10.0, and hotkeys that are not set appear as null.
  EXPECT_EQ(control_view_json(build_control_view(*run)).dump(),
            R"({"phase":"countdown","epoch":0,"countdown":0,"caption":"","note":"","actions":0,"limit":60,)"
            R"("question":null,"auto":false,"instruction":"Rename the files","agent":"Nimbrel",)"
            R"("keys":{"play":"Ctrl+Alt+P","stop":"Ctrl+Alt+Q","allow":null,"deny":null},)"
            R"("origin":{"x":10.0,"y":20.5,"width":440.0,"height":152.0}})");

  ASSERT_TRUE(begin_control_run(*run->hub));
  ASSERT_TRUE(open_question(*run->hub, "Delete?", "Three files").has_value());
  const auto view = control_view_json(build_control_view(*run));
  EXPECT_EQ(view["phase"], "asking");
  EXPECT_EQ(view["question"].dump(), R"({"id":1,"title":"Delete?","detail":"Three files"})");
}

// The expected rectangles follow from a bar of 580 by 122, or 300 when tall, 14 below the top edge
// or 64 above the bottom edge, all times the scale and centred across the monitor.
TEST(ControlbarBounds, PlacementTable) {
  struct Case {
    const char* name;
    Rect monitor;
    double scale;
    bool tall, bottom;
    Rect expected;
  };
  // Fractions are cut off. On the second monitor at the top, x is 1920 + (2400 - 725) / 2 =
  // 2757.5, giving 2757, y is 17.5, giving 17, and the height 152.5 gives 152. At the bottom, y is
  // 1350 - 152 - 80 = 1118. A monitor narrower than the bar gets it at its left edge, not at a
  // negative offset.
  const Case cases[] = {
      {"scale 1, top", kPrimary, 1.0, false, false, {670, 14, 580, 122}},
      {"scale 1, top, tall", kPrimary, 1.0, true, false, {670, 14, 580, 300}},
      {"scale 1, bottom", kPrimary, 1.0, false, true, {670, 894, 580, 122}},
      {"scale 1, bottom, tall grows upward", kPrimary, 1.0, true, true, {670, 716, 580, 300}},
      {"scale 1.5, top", {0, 0, 2880, 1620}, 1.5, false, false, {1005, 21, 870, 183}},
      {"scale 1.5, bottom, tall", {0, 0, 2880, 1620}, 1.5, true, true, {1005, 1074, 870, 450}},
      {"scale 1.25, top", kSecond, 1.25, false, false, {2757, 17, 725, 152}},
      {"scale 1.25, top, tall", kSecond, 1.25, true, false, {2757, 17, 725, 375}},
      {"scale 1.25, bottom", kSecond, 1.25, false, true, {2757, 1118, 725, 152}},
      {"monitor narrower than the bar", {100, 50, 400, 300}, 1.0, false, false, {100, 64, 580, 122}},
      {"monitor left of the primary", {-1920, 0, 1920, 1080}, 1.0, false, false, {-1250, 14, 580, 122}},
      {"odd spare width halves down", {0, 0, 1921, 1080}, 1.0, false, false, {670, 14, 580, 122}},
  };
  for (const auto& c : cases) {
    // The bounds come from the geometry alone, so this layout needs no App and no window.
    BarLayout bar;
    bar.monitor = c.monitor;
    bar.scale_factor = c.scale;
    bar.bar_tall->store(c.tall);
    bar.bar_at_bottom->store(c.bottom);
    EXPECT_EQ(controlbar_bounds(bar), c.expected) << c.name;
  }
}

TEST_F(ControlWindows, OpenPutsBothWindowsOnTheRunsMonitor) {
  struct Case {
    Rect monitor;
    double scale;
    PhysicalSize hud;
    Rect bar;
  };
  // The HUD has the monitor's full width but is one pixel row shorter than its height: 1079 of
  // 1080, and 1349 of 1350.
  const Case cases[] = {
      {kPrimary, 1.0, {1920, 1079}, {670, 14, 580, 122}},
      {kSecond, 1.25, {2400, 1349}, {2757, 17, 725, 152}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    // The order check below reads the whole log, so the operations of the row before must be gone.
    log.clear();
    auto run = make_run(c.monitor, c.scale);
    auto opened = open_control_overlays(app, *run);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, shell.native_window("hud").value().value());  // what hit tests look through

    const auto hud = shell.window("hud");
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->spec.title, "Nimbrel effects");
    EXPECT_EQ(hud->position, (PhysicalPosition{c.monitor.x, c.monitor.y}));
    EXPECT_EQ(hud->size, c.hud);
    // Mouse input passes through the HUD to what lies beneath it, while the bar has to receive
    // clicks.
    EXPECT_TRUE(hud->spec.ignore_cursor_events);
    EXPECT_TRUE(hud->visible);

    const auto bar = shell.window("controlbar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->spec.title, "Nimbrel controls");
    EXPECT_EQ(bar->position, (PhysicalPosition{c.bar.x, c.bar.y}));
    EXPECT_EQ(bar->size, (PhysicalSize{c.bar.width, c.bar.height}));
    EXPECT_FALSE(bar->spec.ignore_cursor_events);
    EXPECT_TRUE(bar->visible);

    // Both windows share these settings. Neither is focused nor can take the focus, so opening
    // them leaves the keyboard with the program in use.
    for (const auto& w : {*hud, *bar}) {
      EXPECT_EQ(w.spec.url, "index.html");
      EXPECT_TRUE(w.spec.transparent);
      EXPECT_FALSE(w.spec.decorations);
      EXPECT_FALSE(w.spec.shadow);
      EXPECT_FALSE(w.spec.resizable);
      EXPECT_TRUE(w.spec.always_on_top);
      EXPECT_TRUE(w.spec.skip_taskbar);
      EXPECT_FALSE(w.spec.focused);
      EXPECT_FALSE(w.spec.focusable);
      EXPECT_TRUE(w.spec.content_protected);
      EXPECT_FALSE(w.spec.visible);  // built hidden, shown once placed
      EXPECT_FALSE(w.focused);
    }

    std::vector<std::string> order;
    for (const auto& op : window_ops()) order.push_back(op["op"].get<std::string>() + " " + op["label"].get<std::string>());
    // The HUD is complete and shown before the bar is created. The bar has no ignore_cursor step,
    // since it keeps its mouse input.
    EXPECT_EQ(order, (std::vector<std::string>{"window.create hud", "window.move hud", "window.resize hud",
                                               "window.ignore_cursor hud", "window.show hud",
                                               "window.create controlbar", "window.move controlbar",
                                               "window.resize controlbar", "window.show controlbar"}));
    // The next row creates windows with the same labels, and the shell refuses a label that is
    // still in use.
    close_control_overlays(app);
  }
}

TEST_F(ControlWindows, TheHudFollowsACompositorThatComesAndGoesDuringTheRun) {
  // No compositor when the run starts: the HUD is built but held back, the
  // bar shows.
  shell.set_transparent_windows(false);
  auto run = make_run(kPrimary, 1.0);
  auto opened = open_control_overlays(app, *run);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, shell.window("hud")->native);  // hit tests look through it once it shows
  // Opening succeeds although the HUD is held back; a missing compositor is not an error.
  EXPECT_FALSE(shell.window("hud")->visible);
  const auto bar = shell.window("controlbar");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->visible);
  EXPECT_EQ(bar->position, (PhysicalPosition{670, 14}));

  // One starts later: the HUD comes up over the monitor.
  shell.set_transparent_windows(true);
  EXPECT_TRUE(shell.window("hud")->visible);
  EXPECT_EQ(shell.window("hud")->position, (PhysicalPosition{0, 0}));

  // It stops while a capture has the HUD hidden: shown again afterwards, the
  // HUD stays held back, and comes with the next compositor.
  {
    // Hides the windows for as long as it lives and puts them back in its destructor. The
    // compositor stops inside this scope, so the restoring happens while transparent windows are
    // unavailable.
    const OverlaysHidden hidden(run->bar);
    EXPECT_FALSE(shell.window("hud")->visible);
    shell.set_transparent_windows(false);
  }
  EXPECT_FALSE(shell.window("hud")->visible);
  EXPECT_TRUE(shell.window("controlbar")->visible);
  // The HUD comes up without another call, so the restoring above was remembered even though it
  // could not show the window then.
  shell.set_transparent_windows(true);
  EXPECT_TRUE(shell.window("hud")->visible);

  // A HUD hidden on purpose stays hidden when a compositor comes.
  shell.set_transparent_windows(false);
  // An explicit hide withdraws the earlier wish to show the window, unlike being held back for
  // want of a compositor.
  ASSERT_TRUE(shell.hide_window("hud"));
  shell.set_transparent_windows(true);
  EXPECT_FALSE(shell.window("hud")->visible);
  close_control_overlays(app);
}

TEST_F(ControlWindows, CapturesHideTheShownWindowsAndPutThemBackInPlace) {
  auto run = make_run(kPrimary, 1.0);
  ASSERT_TRUE(open_control_overlays(app, *run));
  // The window manager moved the bar while it was hidden.
  ASSERT_TRUE(shell.set_window_position("controlbar", PhysicalPosition{5, 500}));
  log.clear();
  {
    const OverlaysHidden hidden(run->bar);
    EXPECT_TRUE(hidden.any());
    EXPECT_FALSE(shell.window("hud")->visible);
    EXPECT_FALSE(shell.window("controlbar")->visible);
  }
  EXPECT_TRUE(shell.window("hud")->visible);
  EXPECT_EQ(shell.window("hud")->position, (PhysicalPosition{0, 0}));
  EXPECT_TRUE(shell.window("controlbar")->visible);
  // The bar returns to the place worked out from its layout, not to (5, 500), where it was when
  // the capture began.
  EXPECT_EQ(shell.window("controlbar")->position, (PhysicalPosition{670, 14}));
  EXPECT_EQ(shell.window("controlbar")->size, (PhysicalSize{580, 122}));

  // A window that was not shown stays hidden.
  ASSERT_TRUE(shell.hide_window("hud"));
  {
    const OverlaysHidden hidden(run->bar);
    // The bar was still visible, so there was something to hide. The HUD is not among what this
    // guard puts back.
    EXPECT_TRUE(hidden.any());
  }
  EXPECT_FALSE(shell.window("hud")->visible);
  EXPECT_TRUE(shell.window("controlbar")->visible);
  close_control_overlays(app);

  // With both windows closed there is nothing to hide, and any() reports that.
  const OverlaysHidden none(run->bar);
  EXPECT_FALSE(none.any());
}

TEST_F(ControlWindows, TheModelsScreenshotIsTakenWithBothWindowsHidden) {
  auto run = make_run(kPrimary, 1.0);
  ASSERT_TRUE(open_control_overlays(app, *run));
  log.clear();
  // Runs on its own thread because the capture sleeps on the manual clock, which this thread has
  // to advance meanwhile.
  auto shot = std::async(std::launch::async, [&] { return capture_for_model(desktop, *run->engine, 0, std::nullopt); });
  // The capture waits for the screen to repaint on the manual clock.
  ASSERT_TRUE(eventually([&] {
    // The clock moves just while someone sleeps on it, in small steps, until the capture is
    // finished, so the test need not know how long the capture waits.
    if (clock.sleepers() > 0) clock.advance(10ms);
    return shot.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_FALSE(shot.get().is_error);

  std::vector<std::string> order;
  for (const auto& e : log.entries()) {
    const auto op = e["op"].get<std::string>();
    // Captures belong to no window and have no label, so their entries consist of the operation
    // alone.
    order.push_back(e.contains("label") ? op + " " + e["label"].get<std::string>() : op);
  }
  // The fake screen never changes, so the second look agrees with the first.
  EXPECT_EQ(order, (std::vector<std::string>{"window.hide hud", "window.hide controlbar", "capture", "capture",
                                             "window.move hud", "window.resize hud", "window.ignore_cursor hud",
                                             "window.show hud", "window.move controlbar", "window.resize controlbar",
                                             "window.show controlbar"}));
  close_control_overlays(app);
}

// Opening stops at the first step that fails, returns its error and leaves closing to the caller.
TEST_F(ControlWindows, OpenAnswersTheFirstFailure) {
  struct Case {
    const char* failing_op;
    std::string expected;
    bool hud_left;
  };
  // Creation errors get the "could not open" prefix; the later steps pass the shell's text on
  // unchanged. Since the HUD is set up first, it already exists when one of those later steps
  // fails.
  const Case cases[] = {
      {"window.create", "The control overlay could not open: no display", false},
      {"window.move", "no display", true},
      {"window.resize", "no display", true},
      {"window.ignore_cursor", "no display", true},
      {"window.show", "no display", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_op);
    // The failure is set for one call, and the first call of each kind belongs to the HUD, so the
    // bar is never reached.
    shell.failures().set(c.failing_op, "no display", 1);
    auto run = make_run();
    auto opened = open_control_overlays(app, *run);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.expected);
    EXPECT_EQ(shell.window("hud").has_value(), c.hud_left);
    EXPECT_FALSE(shell.window("controlbar"));
    // Removes a HUD left behind by the failure, which would otherwise block the label in the next
    // row.
    close_control_overlays(app);
  }

  // The bar cannot be built: the HUD stays for the caller to close.
  WindowSpec taken;
  // With this label already in use, the HUD opens completely and the failure comes when the bar is
  // created.
  taken.label = "controlbar";
  ASSERT_TRUE(shell.create_window(taken));
  auto opened = open_control_overlays(app, *make_run());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The control overlay could not open: A window labelled controlbar already exists.");
  EXPECT_TRUE(shell.window("hud"));
}

TEST_F(ControlWindows, PlacingSkipsAMissingBarAndIgnoresFailures) {
  auto run = make_run();
  place_controlbar(run->bar);  // no window: nothing asked
  EXPECT_TRUE(window_ops().empty());

  ASSERT_TRUE(open_control_overlays(app, *run));
  // Tall and at the bottom, the bar would belong at y = 1350 - 375 - 80 = 895. A y that stays 17
  // therefore shows that the move was refused.
  run->bar.bar_tall->store(true);
  run->bar.bar_at_bottom->store(true);
  // Set after the windows are open; earlier, the single failure would have hit the HUD's move and
  // opening would have failed.
  shell.failures().set("window.move", "refused", 1);
  // Returns normally despite the refusal: move and resize are tried independently of each other.
  place_controlbar(run->bar);
  const auto bar = shell.window("controlbar");
  EXPECT_EQ(bar->position, (PhysicalPosition{2757, 17}));  // the move failed
  EXPECT_EQ(bar->size, (PhysicalSize{725, 375}));           // the resize still happened
}

TEST_F(ControlWindows, ClosingReleasesShortcutsAndDestroysWhatExists) {
  // Stands for a hotkey registered earlier. Closing is not told about it and must release it all
  // the same.
  ASSERT_TRUE(shell.register_shortcut("ctrl+alt+q", [](ShortcutState) {}));
  // The run lives just for this statement; closing finds the windows by their labels through the
  // App.
  ASSERT_TRUE(open_control_overlays(app, *make_run()));
  log.clear();
  close_control_overlays(app);
  EXPECT_TRUE(shell.shortcuts().empty());
  EXPECT_TRUE(shell.window_labels().empty());
  close_control_overlays(app);  // again: only the shortcuts are released
  std::vector<std::string> order;
  // Releasing shortcuts logs no label, so that entry falls back to an empty one and ends in a
  // space.
  for (const auto& op : window_ops()) order.push_back(op["op"].get<std::string>() + " " + op.value("label", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"shortcut.unregister_all ", "window.close hud", "window.close controlbar",
                                             "shortcut.unregister_all "}));
}

TEST_F(ControlWindows, EmitterSendsOneStatePerChangeAndShapesTheBar) {
  auto run = make_run();
  ASSERT_TRUE(open_control_overlays(app, *run));
  // emit_control_state blocks until the run has ended, so it needs a thread of its own while this
  // one changes the hub.
  std::thread emitter([&] { emit_control_state(app, *run); });

  struct Step {
    std::function<void()> change;
    const char* phase;
    std::uint32_t bar_height;
  };
  ControlHub& hub = *run->hub;
  // The first step changes nothing and waits for the state sent at the start. The bar is tall in
  // countdown and while asking, 300 * 1.25 = 375, and otherwise 122 * 1.25 cut to 152.
  const Step steps[] = {
      {[] {}, "countdown", 375},
      {[&] { begin_control_run(hub); }, "running", 152},
      {[&] { set_caption(hub, "Opening the folder"); }, "running", 152},
      {[&] { open_question(hub, "Delete?", ""); }, "asking", 375},
      {[&] { answer_question(hub, 1, true, false); }, "running", 152},
      {[&] { end_control_run(hub, ControlPhase::done, ""); }, "done", 152},
  };
  std::size_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.phase);
    step.change();
    // Each state goes out twice, to the HUD and then to the bar, so a step adds two events.
    expected += 2;
    // Waiting for both events before the next change keeps the steps apart, and lets the payload
    // be compared with the view as it is now.
    ASSERT_TRUE(eventually([&] { return events_named("control-state").size() >= expected; }));
    const auto events = events_named("control-state");
    const auto& to_hud = events[expected - 2];
    const auto& to_bar = events[expected - 1];
    EXPECT_EQ(to_hud.to, "hud");
    EXPECT_EQ(to_bar.to, "controlbar");
    EXPECT_EQ(to_hud.payload, to_bar.payload);
    EXPECT_EQ(to_hud.payload["phase"], step.phase);
    // The view keeps its keys in written order; turning it into a plain json gives both sides the
    // same type to compare.
    EXPECT_EQ(to_hud.payload, json(control_view_json(build_control_view(*run))));
    // Read as soon as the events have arrived, so the emitter has to resize the bar before it
    // sends the bar's event.
    EXPECT_EQ(shell.window("controlbar")->size.height, step.bar_height);
  }
  emitter.join();  // ended by itself after the final status
  EXPECT_EQ(events_named("control-state").size(), expected);
  // The caption set in the third step outlives the question, the answer and the end of the run.
  EXPECT_EQ(events_named("control-state").back().payload["caption"], "Opening the folder");
}

TEST_F(ControlWindows, EmitterOfARunStoppedInCountdownSendsOnceAndEnds) {
  auto run = make_run();
  ASSERT_TRUE(end_control_run(*run->hub, ControlPhase::stopped, ""));
  // Can run on the test's own thread, because the run is already over and the emitter returns
  // after one round.
  emit_control_state(app, *run);
  const auto events = events_named("control-state");
  // One state, sent once to each window.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["phase"], "stopped");
  EXPECT_FALSE(run->bar.bar_tall->load());
}

TEST(ControlPointerPayload, LogicalPixelsFromTheMonitorCorner) {
  struct Case {
    Rect monitor;
    double scale;
    PointerPoint point;
    const char* expected;
  };
  // The monitor's corner is subtracted first, then the scale divided out: (2420 - 1920) / 1.25 =
  // 400 and 250 / 1.25 = 200. On a monitor left of the primary one, -1910 - (-1920) = 10.
  const Case cases[] = {
      {kPrimary, 1.0, {960, 540}, R"({"x":960.0,"y":540.0})"},
      {kSecond, 1.25, {2420, 250}, R"({"x":400.0,"y":200.0})"},
      {{-1920, 0, 1920, 1080}, 1.0, {-1910, 5}, R"({"x":10.0,"y":5.0})"},
      {{0, 0, 2880, 1620}, 1.5, {3, 0}, R"({"x":2.0,"y":0.0})"},
      {kPrimary, 2.0, {0, 0}, R"({"x":0.0,"y":0.0})"},
  };
  for (const auto& c : cases) {
    BarLayout bar;
    bar.monitor = c.monitor;
    bar.scale_factor = c.scale;
    EXPECT_EQ(control_pointer_payload(bar, c.point).dump(), c.expected);
  }
}

// Runs follow_pointer on a thread of its own and steps it with the manual clock. Between steps the
// follower sleeps, so events and status can be read without a race.
struct PointerFollowerTest : ControlWindows {
  std::shared_ptr<ControlRun> run = make_run();
  std::thread follower;

  void start() {
    follower = std::thread([this] { follow_pointer(app, *run); });
    // A sleeper means that the first tick is done, so the counts taken after start() already
    // include it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // One more tick of the follower.
  void tick(std::chrono::nanoseconds by = 33ms) {
    clock.advance(by);
    // The follower has finished its tick once it sleeps again. A tick in which it ends would leave
    // no sleeper, so tests advance the clock directly for that one.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  void finish() {
    // Ending the run does not wake the follower; it sees the final phase after its sleep, so the
    // clock has to move before the join.
    end_control_run(*run->hub, ControlPhase::done, "");
    clock.advance(33ms);
    follower.join();
  }
  ~PointerFollowerTest() override {
    // Joins here, before the run and the base fixture's clock and shell are destroyed under the
    // thread.
    if (follower.joinable()) finish();
  }
  std::vector<json> pointer_payloads() const {
    std::vector<json> out;
    for (auto& e : events_named("control-pointer")) {
      // The bar never gets pointer events, so each collected one must be addressed to the HUD.
      EXPECT_EQ(e.to, "hud");
      out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(PointerFollowerTest, StillPointerAtTheFirstTickThenEveryFifteenth) {
  // The same point the run was created with, so to the follower the pointer has not moved at all.
  desktop.user_moves_pointer({2420, 250});
  start();
  std::vector<std::size_t> counts{pointer_payloads().size()};
  for (int t = 2; t <= 31; ++t) {
    tick();
    counts.push_back(pointer_payloads().size());
  }
  // Ticks 1, 15 and 30 send.
  for (int t = 1; t <= 31; ++t) {
    // Expected total after tick t: 1 up to tick 14, 2 from 15 to 29, and 3 at 30 and 31. counts
    // starts with tick 1 at index 0.
    const std::size_t expected = t < 15 ? 1 : t < 30 ? 2 : 3;
    EXPECT_EQ(counts[t - 1], expected) << "tick " << t;
  }
  for (const auto& p : pointer_payloads()) EXPECT_EQ(p.dump(), R"({"x":400.0,"y":200.0})");
}

TEST_F(PointerFollowerTest, SendsEveryNewPositionAndEndsAtTheFinalPhase) {
  start();
  // Gives (2545 - 1920) / 1.25 = 500 and 375 / 1.25 = 300 in the second payload. The first is from
  // start().
  desktop.user_moves_pointer({2545, 375});
  tick();
  desktop.user_moves_pointer({2545.6, 375.9});  // the same whole pixel
  tick();
  // This failure has no count and lasts until it is cleared. The (0, 0) it yields is a new
  // position and is sent as (0 - 1920) / 1.25 = -1536, left of the run's monitor.
  desktop.failures().set("cursor", "no pointer");  // a failed read is (0, 0)
  tick();
  desktop.failures().clear("cursor");
  const auto payloads = pointer_payloads();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[1].dump(), R"({"x":500.0,"y":300.0})");
  EXPECT_EQ(payloads[2].dump(), R"({"x":-1536.0,"y":0.0})");
  finish();
  // The pointer can be read again and is no longer at (0, 0), yet the last tick sends nothing,
  // because the run has already ended.
  EXPECT_EQ(pointer_payloads().size(), 3u);
}

TEST_F(PointerFollowerTest, PausesOnTheUsersMoveAndStopsAtTheHardTimeLimit) {
  desktop.user_moves_pointer({2420, 250});
  ASSERT_TRUE(begin_control_run(*run->hub));
  start();
  tick(1s);  // past the resume delay
  // Sixty pixels to the right, not made by the run itself, which the follower takes for the user's
  // hand.
  desktop.user_moves_pointer({2480, 250});
  tick();
  auto status = snapshot_control_status(*run->hub);
  EXPECT_EQ(status.phase, ControlPhase::paused);
  EXPECT_EQ(status.note, "You moved the mouse");

  tick();  // a paused tick takes the pointer where it is now
  ASSERT_TRUE(resume_control_run(*run->hub));
  // 720 s are the 12 minutes named in the note. The tick that finds the limit passed stops the run
  // itself.
  tick(720s);
  status = snapshot_control_status(*run->hub);
  EXPECT_EQ(status.phase, ControlPhase::stopped);
  EXPECT_EQ(status.note, "Stopped after 12 minutes.");
  // The follower went to sleep once more after stopping the run, so it needs another tick to
  // notice and return.
  clock.advance(33ms);
  follower.join();  // the next tick saw the final phase
}

TEST_F(ControlWindows, WatchersStartTogetherAndEndWithTheRun) {
  auto run = make_run();
  // The watchers get the shared pointer and keep the run alive while they work, which the use
  // count at the end checks.
  spawn_run_watchers(app, run);
  ASSERT_TRUE(eventually([&] { return events_named("control-state").size() == 2; }));
  // Once the follower sleeps, its first tick is over and its one pointer event is out.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(events_named("control-pointer").size(), 1u);

  ASSERT_TRUE(end_control_run(*run->hub, ControlPhase::stopped, ""));
  // The emitter reacts to the change itself, but the follower sleeps on the manual clock and would
  // otherwise keep wait_idle waiting.
  clock.advance(33ms);
  runtime->wait_idle();
  // Two events for the state at the start and two for the final one.
  EXPECT_EQ(events_named("control-state").size(), 4u);
  EXPECT_EQ(events_named("control-state").back().payload["phase"], "stopped");
  EXPECT_EQ(run.use_count(), 1);  // neither task holds the run any more
}

}  // namespace
}  // namespace nimbrel
