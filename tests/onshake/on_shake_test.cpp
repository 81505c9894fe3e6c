// The on-shake sequence on the fake desktop with a manual clock: the order of
// its first steps, its two events, the bounded wait for the screenshot and
// the newest-shake rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "context/desktop_text.h"
#include "entity/content_kind.h"
#include "entity/entities.h"
#include "entity/quick_actions.h"
#include "core/foreground_at_shake.h"
#include "onshake/on_shake.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "setup/clipboard_baseline.h"
#include "windows/windows.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

Monitor monitor(Rect bounds, bool primary) {
  Monitor m;
  m.name = primary ? "main" : "left";
  m.bounds = bounds;
  m.work_area = bounds;
  m.primary = primary;
  return m;
}

WindowInfo window(WindowId id, std::string title, std::uint32_t pid) {
  WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  w.pid = pid;
  w.class_name = "App";
  return w;
}

bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct ShakeApp {
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  Runtime runtime{RuntimeOptions{1, 2, 1s}};
  App app{shell, desktop, runtime, clock};
  std::shared_ptr<ShakeGeneration> generation = make_shake_generation();

  mutable std::mutex lines_mutex;
  std::vector<std::string> lines;

  explicit ShakeApp(bool signed_in = true) {
    set_signed_in_test(app, [signed_in](App&) { return signed_in; });
    desktop.set_monitors({monitor({0, 0, 64, 48}, true), monitor({-64, 0, 64, 48}, false)});
    for (auto label : {"overlay", "welcome"}) {
      WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(shell.create_window(spec));
    }
    desktop.user_sets_clipboard_text(std::nullopt);
    remember_clipboard_baseline(desktop);
  }

  OnShakeDeps deps(ScreenshotEncoder encode = encode_jpeg_base64) {
    OnShakeDeps d;
    d.encode = std::move(encode);
    d.log = [this](std::string_view area, std::string_view text) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(fmt::format("[{}] {}", area, text));
    };
    return d;
  }

  bool logged(std::string_view prefix) const {
    std::lock_guard lock(lines_mutex);
    for (const auto& line : lines)
      if (line.starts_with(prefix)) return true;
    return false;
  }

  // Counts a shake and starts its sequence, as the listener does.
  std::thread shake(std::int32_t x, std::int32_t y, OnShakeDeps d) {
    const auto gen = ++*generation;
    return std::thread([this, x, y, gen, d = std::move(d)] {
      on_shake(app, x, y, 350, gen, generation, d);
    });
  }

  // Past the screenshot wait (its status line is written), the sequence sleeps
  // for the copy; `during_wait` runs then, and time moves past it.
  void finish_copy_wait(const std::function<void()>& during_wait = nullptr) {
    ASSERT_TRUE(eventually([&] { return logged("[shake] screenshot: "); }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (during_wait) during_wait();
    clock.advance(150ms);
  }

  std::vector<EmittedEvent> events(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : shell.events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::size_t op_index(std::string_view op, std::string_view label = {}) const {
    auto all = log.entries();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]["op"] != op) continue;
      if (!label.empty() && all[i].value("label", "") != label) continue;
      return i;
    }
    return all.size();
  }
};

TEST(OnShake, SignedOutShowsOnlyTheWelcomeWindow) {
  ShakeApp s(false);
  foreground_at_shake().store(77);
  s.desktop.set_windows({window(5, "Doc - Writer", 0)});
  s.desktop.set_foreground(5);
  s.log.clear();
  s.shake(10, 10, s.deps()).join();

  EXPECT_TRUE(s.shell.events().empty());
  EXPECT_EQ(s.log.entries(), (std::vector<json>{{{"op", "window.show"}, {"label", "welcome"}},
                                                {{"op", "window.unminimize"}, {"label", "welcome"}},
                                                {{"op", "window.focus"}, {"label", "welcome"}}}));
  EXPECT_EQ(foreground_at_shake().load(), 77u);
}

TEST(OnShake, FullSequenceInOrderWithBothEvents) {
  ShakeApp s;
  s.desktop.set_process_image(9, "C:\\Office\\EXCEL.EXE");
  s.desktop.set_windows({window(5, " Budget - Excel ", 9)});
  s.desktop.set_foreground(5);
  s.log.clear();

  auto t = s.shake(-20, 30, s.deps());
  s.finish_copy_wait([&] { s.desktop.user_sets_clipboard_text("Write to bob@example.com today"); });
  t.join();

  // Title, foreground and copy while the application is in front; the capture
  // before the overlay shows.
  const auto chord = s.op_index("key");
  const auto capture = s.op_index("capture");
  const auto overlay = s.op_index("window.show", "overlay");
  EXPECT_LT(chord, capture);
  EXPECT_LT(capture, overlay);
  EXPECT_EQ(s.log.entries()[capture]["monitor"], 1);  // the display left of the primary one
  EXPECT_EQ(foreground_at_shake().load(), 5u);

  auto detected = s.events("shake-detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].payload.dump(), R"({"gen":1,"x":-20,"y":30})");
  EXPECT_FALSE(detected[0].to);

  auto ready = s.events("context-ready");
  ASSERT_EQ(ready.size(), 1u);
  const json& p = ready[0].payload;
  ASSERT_TRUE(p["screenshot_b64"].is_string());
  const auto shot = p["screenshot_b64"].get<std::string>();
  EXPECT_TRUE(s.logged(fmt::format("[shake] screenshot: OK ({} B base64)", shot.size())));
  const std::string text = "Write to bob@example.com today";
  const auto entity = detect_entities(text);
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->type, "email");
  json actions = json::array();
  for (auto& a : quick_actions_for(classify_content(text))) actions.push_back(serialize_quick_action(a));
  json expected = {
      {"app_context", {{"app_name", "Excel"}, {"browser_url", nullptr}, {"file_path", nullptr}}},
      {"content_type", std::string(content_type_name(classify_content(text)))},
      {"entity", serialize_detected_entity(*entity)},
      {"has_image", true},
      {"quick_actions", actions},
      {"screenshot_b64", shot},
      {"selected_text", text},
      {"window_title", "Budget - Excel"},
  };
  EXPECT_EQ(p, expected);
  EXPECT_EQ(cached_desktop_context(), "Active window: Budget - Excel\nOpen windows, front first:\n- EXCEL.EXE: Budget - Excel\n");
}

// A shake while the overlay of an earlier one is open (and has the
// keyboard): the overlay is hidden before anything is read, so the title, the
// handle and the picture are of the user's window, and shown again at the new
// place. The copy chord goes only once the window manager has given the
// keyboard back to the user's window; never to ours.
TEST(OnShake, AnOpenOverlayIsHiddenFirstAndNeverTakenForTheUsersWindow) {
  for (const bool focus_returns : {true, false}) {
    SCOPED_TRACE(focus_returns ? "the keyboard goes back to the user's window" : "the keyboard stays nowhere");
    ShakeApp s;
    s.desktop.set_process_image(9, "/usr/bin/writer");
    auto overlay = window(1, "Nimbrel", own_process_id());
    overlay.tool_window = true;
    s.desktop.set_windows({overlay, window(5, "Doc - Writer", 9)});
    s.desktop.set_foreground(1);
    ASSERT_TRUE(s.shell.show_window("overlay"));
    foreground_at_shake().store(0);
    s.log.clear();

    std::thread window_manager;
    if (focus_returns) {
      window_manager = std::thread([&] {
        ASSERT_TRUE(eventually([&] { return s.op_index("window.hide", "overlay") < s.log.entries().size(); }));
        s.desktop.set_foreground(5);
      });
    }
    auto t = s.shake(30, 30, s.deps());
    s.finish_copy_wait();
    t.join();
    if (window_manager.joinable()) window_manager.join();

    const auto hidden = s.op_index("window.hide", "overlay");
    const auto capture = s.op_index("capture");
    const auto shown = s.op_index("window.show", "overlay");
    EXPECT_LT(hidden, capture);
    EXPECT_LT(capture, shown);
    EXPECT_LT(shown, s.log.entries().size());
    EXPECT_EQ(s.op_index("key") < s.log.entries().size(), focus_returns);
    if (focus_returns) {
      EXPECT_LT(hidden, s.op_index("key"));
    }
    EXPECT_EQ(foreground_at_shake().load(), 5u);
    auto ready = s.events("context-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].payload["window_title"], "Doc - Writer");
    EXPECT_EQ(ready[0].payload["app_context"]["app_name"], "Writer");
    EXPECT_EQ(cached_desktop_context(), "Active window: Doc - Writer\nOpen windows, front first:\n- writer: Doc - Writer\n");
  }
}

// An encoder that waits until the test lets it go; it outlives the test
// because the worker is never joined.
struct HeldEncoder {
  std::mutex mutex;
  std::condition_variable cv;
  bool called = false;
  bool released = false;
  std::atomic<bool> finished{false};

  static ScreenshotEncoder make(const std::shared_ptr<HeldEncoder>& held) {
    return [held](CapturedImage) -> std::optional<std::string> {
      std::unique_lock lock(held->mutex);
      held->called = true;
      held->cv.notify_all();
      held->cv.wait(lock, [&] { return held->released; });
      held->finished = true;
      return std::string("TOO-LATE");
    };
  }
  void wait_called() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return called; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(OnShake, EncodingLongerThanASecondGoesOnWithoutTheScreenshot) {
  ShakeApp s;
  auto held = std::make_shared<HeldEncoder>();
  auto t = s.shake(5, 5, s.deps(HeldEncoder::make(held)));
  held->wait_called();
  ASSERT_TRUE(s.clock.wait_for_sleepers(1));  // the screenshot wait
  s.clock.advance(999ms);
  EXPECT_FALSE(s.logged("[shake] screenshot: "));
  // The copy wait, counted from the chord, is over by then: no further wait.
  s.clock.advance(1ms);
  t.join();
  EXPECT_TRUE(s.logged("[shake] screenshot: NONE \u2014 no screenshot will be sent to the model"));

  auto ready = s.events("context-ready");
  ASSERT_EQ(ready.size(), 1u);
  const json& p = ready[0].payload;
  EXPECT_EQ(p["has_image"], false);
  EXPECT_TRUE(p["screenshot_b64"].is_null());
  EXPECT_TRUE(p["selected_text"].is_null());
  EXPECT_TRUE(p["window_title"].is_null());
  EXPECT_TRUE(p["app_context"].is_null());
  EXPECT_TRUE(p["entity"].is_null());
  EXPECT_EQ(p["content_type"], std::string(content_type_name(classify_content(""))));
  EXPECT_EQ(p.size(), 8u);

  held->release();
  ASSERT_TRUE(eventually([&] { return held->finished.load(); }));
}

// The copy wait counts from the chord: time spent capturing and encoding is
// part of it, and the application still gets its full 150 ms.
TEST(OnShake, TheCopyWaitCountsFromTheChord) {
  ShakeApp s;
  auto held = std::make_shared<HeldEncoder>();
  auto t = s.shake(5, 5, s.deps(HeldEncoder::make(held)));
  held->wait_called();
  ASSERT_TRUE(s.clock.wait_for_sleepers(1));  // the screenshot wait
  s.clock.advance(120ms);                      // encoding takes 120 ms
  held->release();
  ASSERT_TRUE(eventually([&] { return s.logged("[shake] screenshot: OK"); }));
  ASSERT_TRUE(s.clock.wait_for_sleepers(1));  // the rest of the copy wait
  s.clock.advance(29ms);
  EXPECT_TRUE(s.events("context-ready").empty());
  EXPECT_EQ(s.clock.sleepers(), 1u);
  s.clock.advance(1ms);
  t.join();
  EXPECT_EQ(s.events("context-ready").size(), 1u);
}

// The held screen is copied out once the overlay is on screen, so that the
// copy does not slow the show down; a window manager that does not map it
// holds the copy back for kOverlayMapWait only.
TEST(OnShake, TheScreenIsCopiedOutOnceTheOverlayIsOnScreen) {
  for (const bool maps : {true, false}) {
    SCOPED_TRACE(maps ? "the overlay is mapped" : "the overlay is never mapped");
    ShakeApp s;
    s.shell.hold_map_notices();
    std::atomic<int> encodes{0};
    auto t = s.shake(5, 5, s.deps([&](CapturedImage) -> std::optional<std::string> {
      ++encodes;
      return "X";
    }));
    ASSERT_TRUE(s.clock.wait_for_sleepers(1));  // waiting for the map, the screen held
    EXPECT_LT(s.op_index("window.show", "overlay"), s.log.entries().size());
    EXPECT_EQ(encodes.load(), 0);
    if (maps) {
      s.shell.give_map_notices();
    } else {
      s.clock.advance(kOverlayMapWait - 1ms);
      EXPECT_EQ(s.clock.sleepers(), 1u);
      EXPECT_EQ(encodes.load(), 0);
      s.clock.advance(1ms);
    }
    ASSERT_TRUE(eventually([&] { return encodes.load() == 1; }));
    s.finish_copy_wait();
    t.join();
    EXPECT_EQ(s.events("context-ready").size(), 1u);
  }
}

// Without a picture of the screen nothing is encoded, the overlay still
// opens and the context says there is no screenshot: when there is no
// display, and when a Wayland session hides the desktop from an X11 program
// (the capture is all black).
TEST(OnShake, NoScreenshotMeansNoEncodingAndAContextWithoutImage) {
  struct Case {
    std::string name;
    std::function<void(FakeDesktop&)> arrange;
  };
  const std::vector<Case> cases = {
      {"no display", [](FakeDesktop& d) { d.set_monitors({}); }},
      {"all black on a Wayland session",
       [](FakeDesktop& d) {
         d.set_session_kind(SessionKind::wayland);
         d.set_capture_colour(0x000000FF);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShakeApp s;
    c.arrange(s.desktop);
    std::atomic<int> encodes{0};
    auto t = s.shake(5, 5, s.deps([&](CapturedImage) -> std::optional<std::string> {
      ++encodes;
      return "X";
    }));
    s.finish_copy_wait();
    t.join();
    EXPECT_EQ(encodes.load(), 0);
    EXPECT_TRUE(s.logged("[shake] screenshot: NONE \u2014 no screenshot will be sent to the model"));
    EXPECT_EQ(s.events("shake-detected").size(), 1u);
    auto ready = s.events("context-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].payload["has_image"], false);
    EXPECT_TRUE(ready[0].payload["screenshot_b64"].is_null());
  }
}

TEST(OnShake, ANewerShakeSuppressesTheOlderContext) {
  ShakeApp s;
  auto first = s.shake(5, 5, s.deps([](CapturedImage) { return std::optional<std::string>("A"); }));
  // While the first sequence waits for the copy, a second shake is accepted.
  s.finish_copy_wait([&] { ++*s.generation; });
  first.join();
  EXPECT_EQ(s.events("shake-detected").size(), 1u);
  EXPECT_TRUE(s.events("context-ready").empty());
}

}  // namespace
}  // namespace nimbrel
