#pragma once
// Dedicated threads for the long waits that run beside the event loop (the
// update loop, the token refresh loop, the notice's close timers). They stay
// off the runtime's pools so no worker is held for hours and waiting for the
// pools to go idle is not held up by loops that never end.
//
// Destroying the owner asks every thread to stop and joins it. A body must
// therefore return promptly once its stop token fires, and must reach the
// application only through what it was handed at start (never through a
// managed-state lookup, which may be going away at that point).
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/result.h"

namespace nimbrel {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  ~BackgroundThreads();

  // Starts `body` on a new thread; "failed to spawn thread" when the system
  // refuses one.
  Result<void> start(std::function<void(std::stop_token)> body);
  // Asks every thread started so far to stop and waits for them.
  void stop_all();
  // Threads started and not yet finished.
  std::size_t running() const;

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex mutex_;
  std::list<Entry> threads_;
};

}  // namespace nimbrel
