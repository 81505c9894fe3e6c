#pragma once
// Reading a started child to its end. Both output streams are read on threads
// of their own, so the child never blocks on a full pipe, while the caller
// waits for the end of both streams and for the child's exit, at most until a
// deadline or a stop. A child still running then has its tree ended, and
// every reading thread has finished before the call returns.
//
//   auto drained = drain_child(*child, clock, clock.deadline_after(limit));
//   if (drained.status != WaitStatus::ready) return fail("It did not answer in time.");
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "platform/desktop.h"
#include "runtime/clock.h"

namespace nimbrel {

// How many bytes of each stream are kept (the rest is read and dropped), and
// how a child still running at the deadline is ended: at once (no grace), or
// asked first and ended after the grace.
struct DrainLimits {
  std::size_t out = std::numeric_limits<std::size_t>::max();
  std::size_t err = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds stop_grace{0};
};

struct DrainedChild {
  // ready: both streams ended and the child exited; timed_out or cancelled:
  // the deadline passed or the stop came first, and the child's tree was ended.
  WaitStatus status = WaitStatus::ready;
  std::string out;
  std::string err;
  std::optional<std::string> read_error;  // the first failed read of either stream
  Result<int> exit = fail("The child was not waited for.");
};

DrainedChild drain_child(ChildProcess& child, Clock& clock, Clock::SteadyTime deadline, std::stop_token stop = {},
                         DrainLimits keep = {});

}  // namespace nimbrel
