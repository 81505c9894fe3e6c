/*
 * Keeps each jthread in a mutex-guarded list beside a flag set when its body returns; start()
 * drops flagged entries, running() counts unflagged ones, and stop_all() empties the list.
 */
#include "notice/background_threads.h"

#include <system_error>

namespace nimbrel {

BackgroundThreads::~BackgroundThreads() { stop_all(); }

void BackgroundThreads::stop_all() {
  std::list<Entry> threads;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the lock but joined after it, so running() is not blocked while threads wind
    // down.
    threads.swap(threads_);
  }
  for (auto& entry : threads) entry.thread.request_stop();
  // Each jthread joins as the list goes.
}

Result<void> BackgroundThreads::start(std::function<void(std::stop_token)> body) {
  // Declared before the lock, so destroyed after it: these joins happen with the mutex released.
  std::list<Entry> finished;
  std::lock_guard lock(mutex_);
  // Finished threads are joined here, so the list does not grow with timers.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), threads_, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([body = std::move(body), done](std::stop_token stop) {
      body(stop);
      done->store(true);
    });
    threads_.push_back(Entry{done, std::move(thread)});
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

std::size_t BackgroundThreads::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : threads_) n += entry.done->load() ? 0 : 1;
  return n;
}

}  // namespace nimbrel
