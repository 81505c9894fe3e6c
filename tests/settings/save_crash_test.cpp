// A process killed with SIGKILL in the middle of saving never leaves a
// config.json that reads as anything but one of the records it saved.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "settings/app_config.h"
#include "settings/data_folder.h"
#include "test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Saves two alternating records to `file` until killed; writes one byte to
// `ready` once the first save is done. Runs in a forked child: a fork costs
// far less than starting a program, which matters in the sanitizer build
// under load (each start there maps the sanitizer's shadow memory again).
[[noreturn]] void save_until_killed(const fs::path& file, int ready) {
  AppConfig a = default_app_config(nullptr);
  a.agent = "a";
  // A long prompt makes every write take more than one block.
  a.system_prompt = std::string(64 * 1024, 'a');
  AppConfig b = a;
  b.agent = "b";
  b.system_prompt = std::string(3 * 1024, 'b');
  b.agent_models = {{"codex", "x"}};
  for (unsigned long i = 0;; ++i) {
    if (auto r = save_config(file, i % 2 ? b : a); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      ::_exit(1);
    }
    // After the first save the test may kill at any moment.
    if (i == 0 && ::write(ready, "r", 1) != 1) ::_exit(1);
  }
}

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
      ::close(ready[0]);
      save_until_killed(file, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the saving child did not save";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself with status " << status;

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
