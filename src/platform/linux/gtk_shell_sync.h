#pragma once
// The waiting call of GtkShell: queue work to the loop thread and wait for
// its value, or for the work to be dropped because the loop ended.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux/gtk_shell.h"

namespace nimbrel {

template <class F, class R>
R GtkShell::sync(F f, R fallback) {
  if (may_run_inline()) return f();
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<R> value;
    bool done = false;
  };
  // Marks the call done when the queued work is destroyed, run or not.
  struct Done {
    std::shared_ptr<State> state;
    ~Done() {
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
      }
      state->cv.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  auto done = std::make_shared<Done>();
  done->state = state;
  const bool queued = enqueue(
      [f = std::move(f), state, done = std::move(done)]() mutable {
        R value = f();
        std::lock_guard lock(state->mutex);
        state->value.emplace(std::move(value));
      },
      true);
  if (!queued) return fallback;
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->value) return std::move(*state->value);
  return fallback;
}

}  // namespace nimbrel
