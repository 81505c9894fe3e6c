// A process killed with SIGKILL in the middle of saving never leaves a
// config.json that reads as anything but one of the records it saved.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "settings/app_config.h"
#include "test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

TEST(SaveCrash, KillDuringSaveLoopNeverLeavesUnreadableFile) {
  test::TempDir tmp;
  const fs::path folder = tmp.path() / "nimbrel";
  const fs::path file = folder / "config.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::close(ready[1]);
      ::execl(NIMBREL_SAVE_LOOP_HELPER, NIMBREL_SAVE_LOOP_HELPER, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char line[8] = {};
    ASSERT_GT(::read(ready[0], line, sizeof line), 0) << "helper did not save";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended by itself with status " << status;

    ASSERT_TRUE(fs::exists(file)) << "round " << round;
    auto config = deserialize_app_config(test::read_bytes(file), nullptr);
    ASSERT_TRUE(config) << "round " << round << ": " << config.error();
    ASSERT_TRUE(config->agent == "a" || config->agent == "b");
    ASSERT_EQ(config->system_prompt.size(), config->agent == "a" ? 64u * 1024 : 3u * 1024);
    EXPECT_EQ(test::mode_of(file), 0600u);
  }
}

}  // namespace
}  // namespace nimbrel
