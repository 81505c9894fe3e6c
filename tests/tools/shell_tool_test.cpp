// run_command with real child processes (the Linux backend's process start),
// on the runtime's blocking pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "peak_memory.h"
#include "process_group.h"
#include "real_children_desktop.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "platform/linux/linux_desktop.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "tools/running_commands.h"
#include "tools/shell_tool.h"
#include "tools/tool_dispatcher.h"

namespace nimbrel {
namespace {

using testing::RealChildrenDesktop;

using nlohmann::json;
namespace fs = std::filesystem;

class ShellToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-shell-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ToolOutcome run(const json& args) { return execute_tool(env, "run_command", args); }

  // `sh -c script` with a time limit, on the real clock; the outcome and how
  // long the call took.
  std::pair<ToolOutcome, std::chrono::steady_clock::duration> run_shell_in_real_time(const std::string& script,
                                                                                    int limit_seconds) {
    ToolEnv real_env{desktop, real_clock(), &runtime};
    const auto start = std::chrono::steady_clock::now();
    auto out = execute_tool(real_env, "run_command",
                            json{{"program", "sh"}, {"args", {"-c", script}}, {"timeout_sec", limit_seconds}});
    return {std::move(out), std::chrono::steady_clock::now() - start};
  }

  // Runs the command on a thread of its own, so the test can move the clock.
  std::optional<ToolOutcome> run_while(const json& args, const std::function<void()>& meanwhile) {
    std::optional<ToolOutcome> out;
    std::thread caller([&] { out = run(args); });
    meanwhile();
    caller.join();
    return out;
  }

  OpLog log;
  FakeDesktop fake{log};
  RealChildrenDesktop desktop{fake};
  ManualClock clock;
  Runtime runtime{RuntimeOptions{2, 8}};
  ToolEnv env{desktop, clock, &runtime};
  fs::path root_;
};

TEST_F(ShellToolTest, AnswersExitCodeAndBothOutputs) {
  struct Case {
    std::string name;
    json args;
    json result;
  };
  const std::vector<Case> cases = {
      {"echo", json{{"program", "echo"}, {"args", {"hello"}}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "hello\n"}, {"success", true}}},
      {"non-zero exit is an answer",
       json{{"program", "sh"}, {"args", {"-c", "printf out; printf 'err\\n' >&2; exit 3"}}},
       json{{"exit_code", 3}, {"stderr", "err\n"}, {"stdout", "out"}, {"success", false}}},
      {"non-strings skipped", json{{"program", "echo"}, {"args", {"-n", 5, "x"}}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "x"}, {"success", true}}},
      {"args as one text pass nothing", json{{"program", "echo"}, {"args", "-n hello"}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "\n"}, {"success", true}}},
      {"no shell in between", json{{"program", "printf"}, {"args", {"%s|", "a b", "$(id)", "*"}}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "a b|$(id)|*|"}, {"success", true}}},
      {"standard input is empty", json{{"program", "cat"}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", ""}, {"success", true}}},
      {"ill-formed bytes", json{{"program", "printf"}, {"args", {"caf\\351 ok\\377"}}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "caf\uFFFD ok\uFFFD"}, {"success", true}}},
      {"a quick command within timeout_sec", json{{"program", "echo"}, {"args", {"t"}}, {"timeout_sec", 1}},
       json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "t\n"}, {"success", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.args);
    ASSERT_TRUE(out.success) << out.result.dump();
    EXPECT_EQ(out.result, c.result);
  }
}

TEST_F(ShellToolTest, WorkingFolder) {
  auto out = run(json{{"program", "pwd"}, {"working_dir", root_.string()}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result["stdout"], root_.string() + "\n");

  out = run(json{{"program", "pwd"}, {"working_dir", (root_ / "missing").string()}});
  EXPECT_FALSE(out.success);
  const auto error = out.result["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to run command: ")) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(ShellToolTest, ProgramsThatCannotStart) {
  auto out = run(json{{"program", "dir-nimbrel-missing"}, {"args", {"/w"}}});
  EXPECT_FALSE(out.success);
  auto error = out.result["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to run command: ")) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(out.result.size(), 1u);

  // A NUL byte would run a shorter text than the one approved.
  out = run(json{{"program", "echo"}, {"args", {std::string("safe") + '\0' + "x"}}});
  EXPECT_EQ(out.result, (json{{"error", "Failed to run command: nul byte found in provided data"}}));
}

TEST_F(ShellToolTest, OutputsAreCutWithoutAMark) {
  // 5000 bytes out and 1500 err: the first 4000 and 1000.
  auto out = run(json{{"program", "sh"},
                      {"args", {"-c", "head -c 5000 /dev/zero | tr '\\0' a; head -c 1500 /dev/zero | tr '\\0' b >&2"}}});
  ASSERT_TRUE(out.success) << out.result.dump().substr(0, 200);
  EXPECT_EQ(out.result["stdout"], std::string(4000, 'a'));
  EXPECT_EQ(out.result["stderr"], std::string(1000, 'b'));

  // A cut that falls between characters keeps the text up to the mark; a
  // character across the mark is dropped whole.
  out = run(json{{"program", "sh"},
                 {"args", {"-c", "head -c 4000 /dev/zero | tr '\\0' a; printf x; for i in $(seq 600); do printf 'é' >&2; done"}}});
  ASSERT_TRUE(out.success);
  EXPECT_EQ(out.result["stdout"], std::string(4000, 'a'));
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "é";
  EXPECT_EQ(out.result["stderr"], accents);

  out = run(json{{"program", "sh"}, {"args", {"-c", "printf a; for i in $(seq 2500); do printf 'é'; done"}}});
  const auto text = out.result["stdout"].get<std::string>();
  EXPECT_EQ(text.size(), 3999u);
  EXPECT_TRUE(utf8_valid(text));
}

TEST_F(ShellToolTest, BothPipesAreDrainedTogether) {
  // More than a pipe holds on standard error before anything on standard
  // output: reading one pipe to its end first would never finish.
  const auto out = run(json{
      {"program", "sh"},
      {"args", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"}}});
  ASSERT_TRUE(out.success) << out.result.dump().substr(0, 200);
  EXPECT_EQ(out.result["stdout"], std::string(4000, 'o'));
  EXPECT_EQ(out.result["stderr"], std::string(1000, 'e'));
}

using testing::peak_kib;
using testing::reset_peak;

TEST_F(ShellToolTest, MemoryStaysFlatWhateverTheChildPrints) {
  // Keeping what the child printed would take 1.5 GB; only the start is kept.
  // The figure is compared with that of a command that prints two bytes, with
  // a margin far below what a stored output would need.
  const auto measured = [&](const json& args) {
    reset_peak();
    auto out = run(args);
    return std::pair(std::move(out), peak_kib());
  };
  const auto [small, base] = measured(json{{"program", "echo"}, {"args", {"x"}}});
  ASSERT_TRUE(small.success);
  ASSERT_GT(base, 0);
  const auto [big, peak] = measured(json{{"program", "head"}, {"args", {"-c", "1500000000", "/dev/zero"}}});
  ASSERT_TRUE(big.success) << big.result.dump().substr(0, 200);
  EXPECT_EQ(big.result["stdout"], std::string(4000, '\0'));
  EXPECT_EQ(big.result["exit_code"], 0);
  if (testing::kPeakMemoryIsMeasurable) {
    EXPECT_LT(peak, base + 100 * 1024) << "peak " << peak << " KiB against " << base << " KiB";
  }

  const auto [err, err_peak] = measured(
      json{{"program", "sh"}, {"args", {"-c", "head -c 500000000 /dev/zero | tr '\\0' e >&2"}}});
  ASSERT_TRUE(err.success);
  EXPECT_EQ(err.result["stderr"], std::string(1000, 'e'));
  if (testing::kPeakMemoryIsMeasurable) {
    EXPECT_LT(err_peak, base + 100 * 1024) << "peak " << err_peak << " KiB against " << base << " KiB";
  }
}

TEST_F(ShellToolTest, AtTheLimitTheProcessGroupEndsAndTheCallReturns) {
  // Real time here: the call must come back soon after the limit. The shell
  // becomes `yes`, which prints all the while (what it printed must not pile
  // up), and leaves a sleep behind in its group that holds both pipes: a
  // call that ended the child but not its group would wait the sleep's 60 s.
  // The bound of limit + 10 s leaves room for a loaded machine. In the second
  // case everything ignores TERM, so only the KILL after the grace ends it.
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      {"the group ends on TERM", "echo $$ > {pid}; sleep 60 & exec yes"},
      {"TERM ignored: KILL after the grace", "trap '' TERM; echo $$ > {pid}; sleep 60 & exec yes"},
  };
  reset_peak();
  const std::int64_t base = peak_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = root_ / "pid";
    fs::remove(pid_file);
    std::string script = c.script;
    script.replace(script.find("{pid}"), 5, pid_file.string());
    const auto [out, took] = run_shell_in_real_time(script, 3);
    EXPECT_EQ(out.result, (json{{"error", "Command did not finish within 3 s and was stopped"}}));
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(13));
    pid_t group = 0;
    std::ifstream(pid_file) >> group;
    ASSERT_GT(group, 0);
    EXPECT_EQ(testing::members_left_after_kill(group), std::vector<int>{}) << "a process of group " << group << " is left";
  }
  if (testing::kPeakMemoryIsMeasurable) {
    EXPECT_LT(peak_kib(), base + 100 * 1024);
  }
}

TEST_F(ShellToolTest, AtTheLimitTheCallReturnsThoughASessionOfItsOwnHoldsThePipes) {
  // The sleep leaves the group for a session of its own, out of reach of the
  // group's end, and keeps both pipes: the call still comes back at the
  // limit (the bound leaves room for a loaded machine) and the sleep, the
  // user's own, is left running.
  const fs::path pid_file = root_ / "session-pid";
  const std::string script = "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 60' & echo started";
  const auto [out, took] = run_shell_in_real_time(script, 2);
  EXPECT_EQ(out.result, (json{{"error", "Command did not finish within 2 s and was stopped"}}));
  EXPECT_LT(took, std::chrono::seconds(12));
  pid_t session = 0;
  std::ifstream(pid_file) >> session;
  ASSERT_GT(session, 0);
  EXPECT_EQ(::kill(session, 0), 0) << "the process in its own session was ended";
  ::kill(session, SIGKILL);
}

TEST_F(ShellToolTest, AtTheLimitWhatMovedToANewGroupOfTheSessionEndsToo) {
  // A grandchild that moved to a process group of its own, in the command's
  // session, is ended with the rest: the answer says "was stopped", and it
  // is. Also when its parent has ended before, so it is no one's child.
  struct Case {
    std::string name;
    std::string start;  // {py}: the grandchild's program
  };
  const Case cases[] = {
      {"its parent still runs", "{py} &"},
      {"its parent has ended", "( {py} & )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = root_ / "new-group-pid";
    fs::remove(pid_file);
    const std::string py = "python3 -c \"import os, time; os.setpgid(0, 0); "
                           "open('" + pid_file.string() + ".tmp', 'w').write(str(os.getpid())); "
                           "os.rename('" + pid_file.string() + ".tmp', '" + pid_file.string() + "'); time.sleep(60)\"";
    std::string script = c.start;
    script.replace(script.find("{py}"), 4, py);
    script += "\nwhile [ ! -s " + pid_file.string() + " ]; do sleep 0.05; done; exec sleep 60";
    const auto [out, took] = run_shell_in_real_time(script, 4);
    EXPECT_EQ(out.result, (json{{"error", "Command did not finish within 4 s and was stopped"}}));
    pid_t moved = 0;
    std::ifstream(pid_file) >> moved;
    ASSERT_GT(moved, 0) << "the grandchild did not start within the limit";
    const bool left = testing::runs_after_kill(moved);
    EXPECT_FALSE(left) << "the grandchild in a new group " << moved << " is left";
    if (left) ::kill(moved, SIGKILL);
  }
}

// Waits (a hang guard, not a timing check) until `file` holds a number.
pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST_F(ShellToolTest, TheProgramsExitEndsTheCommandsWholeSessionAtOnce) {
  // The command leaves behind, in its session, a grandchild that moved to a
  // group of its own, and a process in a session of its own. The clock never
  // moves: only the exit can end the call. It ends the command and
  // everything of its session; the process in a session of its own is the
  // user's and stays. A command that comes after the exit is ended at once.
  RunningCommands running;
  ToolEnv quitting_env{desktop, clock, &runtime, &running};
  const fs::path moved_file = root_ / "moved";
  const fs::path own_file = root_ / "own";
  const std::string script =
      "python3 -c \"import os, time; os.setpgid(0, 0); "
      "open('" + moved_file.string() + ".tmp', 'w').write(str(os.getpid())); "
      "os.rename('" + moved_file.string() + ".tmp', '" + moved_file.string() + "'); time.sleep(300)\" &\n"
      "setsid sh -c 'echo $$ > " + own_file.string() + ".tmp; mv " + own_file.string() + ".tmp " +
      own_file.string() + "; exec sleep 300' >/dev/null 2>&1 &\n"
      "echo $$ > " + (root_ / "shell").string() + ".tmp; mv " + (root_ / "shell").string() + ".tmp " +
      (root_ / "shell").string() + "\nexec sleep 300";
  std::optional<ToolOutcome> out;
  std::thread caller([&] {
    out = execute_tool(quitting_env, "run_command", json{{"program", "sh"}, {"args", {"-c", script}}});
  });
  const pid_t shell = pid_in(root_ / "shell");
  const pid_t moved = pid_in(moved_file);
  const pid_t own = pid_in(own_file);
  ASSERT_GT(shell, 0);
  ASSERT_GT(moved, 0);
  ASSERT_GT(own, 0);

  running.end_all();
  // Ended by the time the exit's call returns; the kernel may take a moment
  // to finish off what was killed.
  const bool shell_left = testing::runs_after_kill(shell);
  const bool moved_left = testing::runs_after_kill(moved);
  EXPECT_FALSE(shell_left) << "the command is left";
  EXPECT_FALSE(moved_left) << "the grandchild in a new group is left";
  EXPECT_EQ(::kill(own, 0), 0) << "the process in a session of its own was ended";
  ::kill(own, SIGKILL);
  if (shell_left || moved_left) {
    ::kill(shell, SIGKILL);
    ::kill(moved, SIGKILL);
  }
  caller.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->result, (json{{"error", std::string(tools::kCommandEndedWithProgramText)}}));

  const auto late = execute_tool(quitting_env, "run_command", json{{"program", "sleep"}, {"args", {"300"}}});
  EXPECT_EQ(late.result, (json{{"error", std::string(tools::kCommandEndedWithProgramText)}}));
}

TEST_F(ShellToolTest, ACommandEndsWhenTheThreadThatStartedItsProgramEnds) {
  // The backstop for a program that dies without its exit: the command has
  // the parent-death signal, set up through the launcher's thread, whose end
  // (with the program's) ends it. The clock never moves.
  auto launcher = std::make_unique<ChildLauncher>();
  desktop.launcher = launcher.get();
  const fs::path pid_file = root_ / "pid";
  std::optional<ToolOutcome> out;
  std::thread caller([&] {
    out = run(json{{"program", "sh"},
                   {"args", {"-c", "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                                       pid_file.string() + "; exec sleep 300"}}});
  });
  const pid_t pid = pid_in(pid_file);
  ASSERT_GT(pid, 0);
  desktop.launcher = nullptr;
  launcher.reset();
  const bool left = testing::runs_after_kill(pid);
  EXPECT_FALSE(left) << "the command outlived its launcher";
  if (left) ::kill(pid, SIGKILL);
  caller.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->result["exit_code"], 128 + SIGKILL) << out->result.dump();
}

TEST_F(ShellToolTest, WithoutAPositiveTimeoutTheDefaultLimitApplies) {
  for (const json& timeout : {json(0), json("5"), json(-3), json(1.5)}) {
    SCOPED_TRACE(timeout.dump());
    const json args{{"program", "sleep"}, {"args", {"60"}}, {"timeout_sec", timeout}};
    const auto out = run_while(args, [&] {
      EXPECT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(tools::kDefaultCommandTimeLimit - std::chrono::seconds(1));
      EXPECT_EQ(clock.sleepers(), 1u);  // still waiting
      clock.advance(std::chrono::seconds(1));
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->result, (json{{"error", "Command did not finish within 300 s and was stopped"}}));
  }
}

TEST_F(ShellToolTest, RunsOnTheCallingThreadWithoutARuntime) {
  ToolEnv inline_env{desktop, clock, nullptr};
  const auto out = execute_tool(inline_env, "run_command", json{{"program", "echo"}, {"args", {"inline"}}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result["stdout"], "inline\n");
}

}  // namespace
}  // namespace nimbrel
