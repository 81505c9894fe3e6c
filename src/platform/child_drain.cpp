#include "platform/child_drain.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbrel {

namespace {

// How long, after the tree was ended, the pipes may take to close.
constexpr std::chrono::seconds kLastOutputWait{1};

}  // namespace

DrainedChild drain_child(ChildProcess& child, Clock& clock, Clock::SteadyTime deadline, std::stop_token stop,
                         DrainLimits keep) {
  DrainedChild result;
  std::mutex mutex;
  std::condition_variable_any changed;
  int open_streams = 2;
  bool exited = false;

  const auto read_stream = [&](bool is_out) {
    const std::size_t limit = is_out ? keep.out : keep.err;
    std::string kept;
    std::optional<std::string> error;
    while (true) {
      auto chunk = is_out ? child.read_stdout() : child.read_stderr();
      if (!chunk) {
        error = std::move(chunk.error());
        break;
      }
      if (chunk->empty()) break;
      if (kept.size() < limit) kept.append(*chunk, 0, std::min(chunk->size(), limit - kept.size()));
    }
    std::lock_guard lock(mutex);
    (is_out ? result.out : result.err) = std::move(kept);
    if (error && !result.read_error) result.read_error = std::move(error);
    --open_streams;
    changed.notify_all();
  };

  {
    std::jthread out_reader(read_stream, true);
    std::jthread err_reader(read_stream, false);
    std::jthread exit_waiter([&] {
      auto code = child.wait();
      std::lock_guard lock(mutex);
      result.exit = std::move(code);
      exited = true;
      changed.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      result.status = clock.wait_until(lock, changed, deadline, std::move(stop),
                                       [&] { return open_streams == 0 && exited; });
    }
    // Ending the child's process group closes the pipes' writing ends, so
    // the readers and the exit waiter come to their ends and are joined here.
    // A process that left the group for a session of its own may still hold
    // the pipes: after a short wait for the last output the reading stops,
    // and that process, the user's own now, is left alone.
    if (result.status != WaitStatus::ready) {
      (void)(keep.stop_grace.count() > 0 ? child.terminate_tree(keep.stop_grace) : child.kill_tree());
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, kLastOutputWait, [&] { return open_streams == 0; })) child.stop_reading();
    }
  }
  return result;
}

}  // namespace nimbrel
