// Draining a real child: both streams read to their ends while only what is
// asked for is kept, and a child that runs past the deadline or a stop has
// its whole group ended before the call returns.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/process_group.h"
#include "platform/child_drain.h"
#include "platform/linux/linux_desktop.h"
#include "runtime/clock.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> shell(const std::string& script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.stdin_mode = StdioMode::null;
  spec.stdout_mode = StdioMode::pipe;
  spec.stderr_mode = StdioMode::pipe;
  return start_linux_child(spec).value();
}

TEST(ChildDrain, KeepsWhatIsAskedAndReadsTheRest) {
  // 4 MiB on each stream: far more than a pipe holds, so a reader that
  // stopped at its limit would leave the child blocked until the deadline.
  auto child = shell("head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2; exit 7");
  DrainLimits keep;
  keep.out = 5;
  keep.err = 0;
  auto drained = drain_child(*child, real_clock(), real_clock().deadline_after(60s), {}, keep);
  EXPECT_EQ(drained.status, WaitStatus::ready);
  EXPECT_EQ(drained.out, "ooooo");
  EXPECT_EQ(drained.err, "");
  EXPECT_EQ(drained.exit, 7);
  EXPECT_FALSE(drained.read_error.has_value());
}

TEST(ChildDrain, DeadlineAndStopEndTheWholeGroup) {
  const auto mark = std::filesystem::temp_directory_path() / ("child_drain_" + std::to_string(::getpid()));
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "deadline");
    std::filesystem::remove(mark);
    // The child leaves a helper in its group that holds the pipes open.
    auto child = shell("sleep 1000 & echo started; : > '" + mark.string() + "'; wait");
    const int pgid = static_cast<int>(child->pid());
    ManualClock clock;
    std::stop_source stop;
    // The deadline is fixed before the clock moves, whenever the drain starts.
    const auto deadline = clock.deadline_after(1h);
    auto drained = std::async(std::launch::async,
                              [&] { return drain_child(*child, clock, deadline, stop.get_token()); });
    for (int i = 0; i < 3000 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(mark));
    if (by_stop) {
      stop.request_stop();
    } else {
      clock.advance(2h);
    }
    const DrainedChild done = drained.get();
    EXPECT_EQ(done.status, by_stop ? WaitStatus::cancelled : WaitStatus::timed_out);
    EXPECT_EQ(done.out, "started\n");
    EXPECT_EQ(testing::members_left_after_kill(pgid), std::vector<int>{});
  }
  std::filesystem::remove(mark);
}

}  // namespace
}  // namespace nimbrel
