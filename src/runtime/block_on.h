#pragma once
// For the few places outside any task that must wait for a task's result
// (start-up, tests). Never call it on the event-loop thread while the task
// needs that thread.
#include <stop_token>
#include <utility>

#include "runtime/pool.h"

namespace nimbrel {

template <class T>
T block_on(JoinHandle<T> handle) {
  return handle.get();
}

// Spawns `fn` on `runtime` and waits for its result.
template <class F>
auto block_on(Runtime& runtime, F&& fn) {
  return runtime.spawn(std::forward<F>(fn)).get();
}

}  // namespace nimbrel
