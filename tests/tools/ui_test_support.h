#pragma once
// A fake desktop, a manual clock and a runtime for the pointer, keyboard,
// focus and insertion tools, with every desktop operation stamped with the
// clock time at which it happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "tools/tool_args.h"

namespace nimbrel::testing {

using nlohmann::json;

class UiDesk {
 public:
  explicit UiDesk(bool with_runtime = true) : start_(clock.steady_now()) {
    if (with_runtime) runtime.emplace(RuntimeOptions{2, 4, std::chrono::seconds(10)});
    env.runtime = runtime ? &*runtime : nullptr;
    log.set_listener([this](const json& entry) {
      {
        std::lock_guard lock(mutex_);
        json stamped = entry;
        stamped["at"] = elapsed_ms();
        timeline_.push_back(std::move(stamped));
      }
      if (on_op) on_op(entry);
    });
  }

  // Runs `work` on a thread of its own and moves the clock on one
  // millisecond at a time while the work waits on it, until the work ends.
  template <class Work>
  auto drive(Work work) {
    using R = decltype(work());
    std::optional<R> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out.emplace(work());
      done.store(true);
    });
    while (!done.load()) {
      if (clock.sleepers() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      clock.advance(std::chrono::milliseconds(1));
    }
    worker.join();
    return std::move(*out);
  }

  // Every operation so far, each with "at": milliseconds since the start.
  std::vector<json> timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }

  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start_).count();
  }

  // Records a request of the caller's own (such as hiding the overlay) in
  // the same timeline.
  void note(std::string_view op) { log.record(op); }

  OpLog log;
  FakeDesktop desktop{log};
  ManualClock clock;
  ToolEnv env{desktop, clock, nullptr};
  // Runs inside every recorded operation, before it returns: may script a
  // failure of a later operation, or throw to break the step it is in.
  std::function<void(const json&)> on_op;

 private:
  Clock::SteadyTime start_;
  mutable std::mutex mutex_;
  std::vector<json> timeline_;

 public:
  // Last, so its tasks end before anything they use goes.
  std::optional<Runtime> runtime;
};

inline json at(std::int64_t ms, json op) {
  op["at"] = ms;
  return op;
}
inline json key_op(json key, std::string press) { return {{"op", "key"}, {"key", std::move(key)}, {"press", press}}; }
inline json move_op(double x, double y) { return {{"op", "pointer.move"}, {"x", x}, {"y", y}}; }
inline json button_op(std::string button, std::string press) {
  return {{"op", "button"}, {"button", button}, {"press", press}};
}
inline json scroll_op(std::string axis, std::int32_t notches) {
  return {{"op", "scroll"}, {"axis", axis}, {"notches", notches}};
}
inline json focus_op(WindowId id, bool restore) { return {{"op", "desktop.focus"}, {"id", id}, {"restore", restore}}; }

inline WindowInfo titled_window(WindowId id, std::string title, bool visible = true, bool minimized = false) {
  WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  w.visible = visible;
  w.minimized = minimized;
  return w;
}

}  // namespace nimbrel::testing
