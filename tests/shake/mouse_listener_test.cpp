/*
 * Runs the mouse listener on its own thread against a fake desktop and a manual clock, and checks
 * which pointer swings start an on-shake sequence and with what values. The fixture's start()
 * launches the listener and waits until the fake desktop reports it, then shake_at() feeds moves
 * while stepping the clock. The on-shake callback writes into a ShakeLog, which the test thread
 * waits on and then copies. Time in the detector comes from the manual clock, while the waits for
 * threads use real time, capped at 10 seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "core/control_running.h"
#include "shake/mouse_listener.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;

TEST(PointerPixel, TruncatesTowardZeroAndSaturates) {
  // Values beyond the int32 range, infinities and NaN need defined results here, because a plain
  // C++ cast of them is undefined behaviour.
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {-0.7, 0},
      {0.999, 0},
      {-1.5, -1},
      {1919.9, 1919},
      {3000000000.0, std::numeric_limits<std::int32_t>::max()},
      {-3000000000.0, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pointer_pixel(in), out) << in;
}

// What the on-shake sequences received. Shared with their detached threads.
struct ShakeLog {
  struct Call {
    std::int32_t x, y, radius;
    std::uint64_t generation;
    std::uint64_t counter_seen;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;

  // Returns false after 10 seconds without n calls. The predicate also covers calls that arrived
  // before the wait began. It accepts more than n, so tests that need an exact number check the
  // size of the snapshot afterwards.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The callback holds its own shared_ptr, so a detached sequence thread can still write to the log
// after the fixture is gone. The counter is read when the sequence runs, not when the shake was
// accepted.
OnShake recording(std::shared_ptr<ShakeLog> log) {
  return [log](App&, std::int32_t x, std::int32_t y, std::int32_t radius, std::uint64_t generation,
               std::shared_ptr<const ShakeGeneration> counter) {
    std::lock_guard lock(log->mutex);
    log->calls.push_back({x, y, radius, generation, counter->load()});
    log->changed.notify_all();
  };
}

class MouseListenerTest : public ::testing::Test {
 protected:
  MouseListenerTest() : desktop(oplog), shell(oplog, desktop), runtime(RuntimeOptions{1, 2, milliseconds(100)}) {
    app = std::make_unique<App>(shell, desktop, runtime, clock);
  }
  // The control flag lives outside the fixture, so it is cleared here lest a test that ended early
  // leave shakes muted for the next one. The thread is joined before members it uses, such as app
  // and shakes, are destroyed. A test may already have joined it or never started it, hence the
  // joinable() check.
  ~MouseListenerTest() override {
    control_running().store(false);
    if (listener.joinable()) {
      listener.request_stop();
      listener.join();
    }
  }

  void start(MouseListenerSettings settings = {}) {
    // Settings are captured by value because the parameter is gone once start() returns, while the
    // thread keeps running.
    listener = std::jthread([this, settings](std::stop_token stop) {
      run_mouse_listener(*app, settings, recording(shakes), stop);
    });
    ASSERT_TRUE(desktop.wait_for_listener(std::chrono::seconds(10)));
  }

  // The user swings the pointer: four 40 px legs, 50 ms apart.
  void shake_at(double x, double y) {
    // Five positions make four legs, hence three reversals, and the last one is back at x, which
    // is the position the tests expect in the log. The clock moves before each sample, so first
    // and last are 200 ms apart.
    for (double dx : {0.0, 40.0, 0.0, 40.0, 0.0}) {
      clock.advance(milliseconds(50));
      desktop.user_moves_pointer({x + dx, y});
    }
  }

  OpLog oplog;
  FakeDesktop desktop;
  FakeShell shell;
  ManualClock clock;
  Runtime runtime;
  std::unique_ptr<App> app;
  std::shared_ptr<ShakeLog> shakes = std::make_shared<ShakeLog>();
  // Declared last, so it is destroyed first, ahead of everything the thread refers to.
  std::jthread listener;
};

TEST_F(MouseListenerTest, EachAcceptedShakeStartsASequenceWithTheNextGeneration) {
  start(MouseListenerSettings{3, 600, 2000, 30, 4000000000u});
  shake_at(-1500.6, 300.2);  // a display left of the primary one
  // Sequences run on detached threads, so waiting for the first before making the second keeps the
  // log in generation order.
  ASSERT_TRUE(shakes->wait_for(1));
  // Longer than the 2000 ms cooldown, so the second shake is judged afresh.
  clock.advance(milliseconds(2500));
  shake_at(800, 400);
  ASSERT_TRUE(shakes->wait_for(2));

  const auto calls = shakes->snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].generation, 1u);
  EXPECT_EQ(calls[0].x, -1500);  // the last sample's position, truncated
  EXPECT_EQ(calls[0].y, 300);
  // 4000000000 - 4294967296 = -294967296.
  EXPECT_EQ(calls[0].radius, static_cast<std::int32_t>(4000000000u));  // wraps as a signed number
  EXPECT_EQ(calls[1].generation, 2u);
  EXPECT_EQ(calls[1].x, 800);
  EXPECT_EQ(calls[1].counter_seen, 2u);
}

TEST_F(MouseListenerTest, OnlyPointerMovesReachTheDetector) {
  start(MouseListenerSettings{0, 600, 2000, 30, 350});  // any three moves would be a shake
  for (auto kind : {InputEvent::Kind::key_down, InputEvent::Kind::key_up, InputEvent::Kind::button_down,
                    InputEvent::Kind::button_up, InputEvent::Kind::wheel}) {
    for (int i = 0; i < 3; ++i) {
      InputEvent event;
      event.kind = kind;
      event.point = {10.0 * i, 0};
      clock.advance(milliseconds(10));
      desktop.user_input(event);
    }
  }
  // With threshold 0 no reversal is needed, so three samples at one point are enough.
  for (int i = 0; i < 3; ++i) {
    clock.advance(milliseconds(10));
    desktop.user_moves_pointer({5, 5});
  }
  ASSERT_TRUE(shakes->wait_for(1));
  EXPECT_EQ(shakes->snapshot().size(), 1u);
}

TEST_F(MouseListenerTest, ShakeDuringControlRunIsMutedButStartsTheCooldown) {
  start();
  control_running().store(true);
  shake_at(500, 500);
  // Cleared only after the fifth move, the one that completes the shake.
  control_running().store(false);
  // Inside the cooldown of the muted shake: nothing.
  clock.advance(milliseconds(1000));
  // Ends 1250 ms after the muted shake, short of the 2000 ms cooldown.
  shake_at(500, 500);
  // After it: the first counted shake has generation 1.
  clock.advance(milliseconds(2000));
  shake_at(700, 500);
  ASSERT_TRUE(shakes->wait_for(1));
  const auto calls = shakes->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].generation, 1u);
  // Tells the third shake from the two at x 500, either of which would also have had generation 1
  // had it been the first to count.
  EXPECT_EQ(calls[0].x, 700);
}

TEST_F(MouseListenerTest, ListenerThatCannotStartIsLoggedAndReported) {
  desktop.failures().set("input.listen", "mouse hook could not be installed (error 5)", 1);
  ::testing::internal::CaptureStderr();
  // Called directly on the test thread, since a failed start makes it return. The empty stop token
  // can never request a stop.
  run_mouse_listener(*app, {}, recording(shakes), {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Nimbrel] Mouse listener failed to start: mouse hook could not be installed (error 5)\n"),
            std::string::npos);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "shake-listener-error");
  EXPECT_FALSE(events[0].to.has_value());
  EXPECT_EQ(events[0].payload, "mouse hook could not be installed (error 5)");
}

TEST_F(MouseListenerTest, StoppedListenerEndsQuietly) {
  start();
  listener.request_stop();
  // Once the thread has ended, no late event can slip in after the check below.
  listener.join();
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace nimbrel
