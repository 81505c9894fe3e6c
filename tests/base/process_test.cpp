/*
 * Runs real child processes, mostly small shell scripts, to check how Subprocess starts, feeds,
 * reads, times out, signals and reaps them. The shell helper builds options with all three streams
 * piped, and the ProcessStart cases run once for each value of end_with_parent. Where a test
 * depends on the child having reached a certain state, the script prints a line and the test reads
 * it before going on. The tests rely on a Linux system with /proc and the usual command line
 * tools.
 */
#include "base/process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(std::string script, bool end_with_parent = false) {
  ProcessOptions o;
  o.end_with_parent = end_with_parent;
  // The argument after the script becomes its $0.
  o.argv = {"/bin/sh", "-c", std::move(script), "sh"};
  o.stdin_mode = Stdio::pipe;
  o.stdout_mode = Stdio::pipe;
  o.stderr_mode = Stdio::pipe;
  return o;
}

// Signal 0 delivers nothing and only checks that the pid exists. A child that has ended but is not
// yet reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The cases that hold for both ways of starting a child: posix_spawn, and
// fork and exec with a parent-death signal.
class ProcessStart : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Process, ProcessStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EndingWithParent" : "Spawned"; });

TEST_P(ProcessStart, EchoesThroughPipesAndReportsExitStatus) {
  auto child = Subprocess::start(shell("cat; echo oops >&2; exit 3", GetParam()));
  ASSERT_TRUE(child.has_value()) << child.error();
  // More than a pipe buffer in both directions at once.
  std::string input(1 << 20, 'q');
  // The input is now 1048578 bytes. Since cat writes while it reads, sending everything before
  // reading would leave both sides stuck on full pipes. The 0xFF byte shows that the data need not
  // be valid UTF-8.
  input += "\xFF\n";
  auto out = child->communicate(input, 60s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, input);
  EXPECT_EQ(out->stderr_bytes, "oops\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  ProcessOptions o;
  // printf repeats its format for each argument left over, so every argument comes back followed
  // by a bar, exactly as the program received it.
  o.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /", "*"};
  o.stdout_mode = Stdio::pipe;
  auto child = Subprocess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->read_all(Subprocess::Stream::out).value(), "a b|$(id)|; rm -rf /|*|");
  EXPECT_TRUE(child->wait()->success());
}

TEST_P(ProcessStart, StartFailuresNameTheProgram) {
  ProcessOptions o;
  o.end_with_parent = GetParam();
  o.argv = {"nimbrel-no-such-program"};
  EXPECT_EQ(Subprocess::start(o).error(), "failed to start nimbrel-no-such-program: No such file or directory");
  o.argv = {"/bin/true"};
  // The program exists here, so the failure comes from the folder, yet the message still names the
  // program.
  o.working_dir = "/nonexistent-folder";
  EXPECT_EQ(Subprocess::start(o).error(), "failed to start /bin/true: No such file or directory");
  o.argv = {"/tmp"};
  // Without this the missing folder would fail first and hide the error for /tmp, a directory,
  // which cannot be executed.
  o.working_dir.clear();
  EXPECT_EQ(Subprocess::start(o).error(), "failed to start /tmp: Permission denied");
  o.argv = {};
  EXPECT_EQ(Subprocess::start(o).error(), "failed to start: no program was given");
}

TEST_P(ProcessStart, EnvironmentAndWorkingFolder) {
  ::setenv("NIMBREL_TEST_REMOVED", "present", 1);
  ::setenv("NIMBREL_TEST_KEPT", "kept", 1);
  // The form ${NAME-unset} gives "unset" only for a variable that is not defined; one merely set
  // to empty would print nothing.
  auto o = shell("echo \"${NIMBREL_TEST_REMOVED-unset} $NIMBREL_TEST_KEPT $NIMBREL_TEST_ADDED $(pwd)\"", GetParam());
  o.remove_env = {"NIMBREL_TEST_REMOVED"};
  o.set_env = {{"NIMBREL_TEST_ADDED", "added"}, {"NIMBREL_TEST_KEPT", "replaced"}};
  o.working_dir = "/tmp";
  auto child = Subprocess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = child->communicate("", 30s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "unset replaced added /tmp\n");
}

TEST_P(ProcessStart, OnlyStandardStreamsAreInherited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // /proc/self is the ls process itself, so a descriptor leaked through the shell would add its
  // number to the list.
  auto o = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '", GetParam());
  auto out = Subprocess::start(o)->communicate("", 30s);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(out.has_value()) << out.error();
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  EXPECT_EQ(out->stdout_bytes, "0 1 2 3 ");
}

TEST_P(ProcessStart, TerminateEndsTheWholeGroup) {
  // The shell starts a grandchild that ignores nothing and prints its pid.
  auto o = shell("sleep 300 & echo $!; wait", GetParam());
  auto child = Subprocess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto line = child->read_some(Subprocess::Stream::out);
  ASSERT_TRUE(line.has_value());
  pid_t grandchild = std::atoi(line->c_str());
  // atoi gives 0 when there is no number, and pid 0 would make getpgid and kill refer to the
  // test's own process group.
  ASSERT_GT(grandchild, 0);
  // The child leads a group of its own and the grandchild belongs to it, which is how one signal
  // can reach both.
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  ExitStatus s = child->terminate(10s);
  EXPECT_EQ(s.signal, SIGTERM);
  // The grandchild got the signal too (it is reaped by init, so allow time).
  for (int i = 0; i < 1000 && alive(grandchild); ++i) usleep(10000);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, TerminateFallsBackToKill) {
  // An empty trap makes the shell ignore SIGTERM. "ready" is printed after the trap is set, so
  // reading it first makes sure the signal cannot arrive too early.
  auto child = Subprocess::start(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->read_some(Subprocess::Stream::out).value(), "ready\n");
  EXPECT_EQ(child->terminate(100ms).signal, SIGKILL);
}

TEST(Process, TimeLimits) {
  auto child = Subprocess::start(shell("sleep 300"));
  ASSERT_TRUE(child.has_value());
  auto waited = child->wait_for(50ms);
  ASSERT_TRUE(waited.has_value());
  // There are two layers: the outer result tells whether waiting worked, and the inner optional is
  // empty while the child still runs.
  EXPECT_FALSE(waited->has_value());
  EXPECT_TRUE(child->running());

  auto out = child->communicate("", 100ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "/bin/sh did not finish within 100 ms");
  // Running out of time in communicate ends the child, unlike in wait_for above, which leaves it
  // running.
  EXPECT_FALSE(child->running());

  auto quick = Subprocess::start(shell("exit 0"));
  auto done = quick->wait_for(60s);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_TRUE((*done)->success());
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto child = Subprocess::start(shell("sleep 300"));
    ASSERT_TRUE(child.has_value());
    // Copied out because the child object is gone after the block. waitpid then gives -1 for no
    // such child; 0 would mean it still runs, and the pid itself that it was left unreaped.
    pid = child->pid();
  }
  // Reaped: the pid no longer names our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_FALSE(alive(pid));
}

TEST(Process, AChildEndingWithItsParentEndsWithTheThreadThatStartedIt) {
  // Started from a thread that then ends: the child with the parent-death
  // signal is killed, the other one runs on. Neither starts with a signal
  // blocked or ignored, whatever the starting thread had.
  struct Started {
    // Only a placeholder until the thread assigns the real result.
    Result<Subprocess> child = fail("not started");
    std::string masks;
  };
  auto start_on_a_thread = [](bool end_with_parent) {
    Started out;
    std::thread([&] {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      // A blocked signal mask is normally inherited through fork and exec, so without a reset in
      // the child SigBlk would show SIGTERM.
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      out.child = Subprocess::start(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; exec sleep 300", end_with_parent));
      // Read before the thread ends, since its end kills the child with the parent-death signal,
      // perhaps before grep has printed.
      if (out.child) out.masks = out.child->read_some(Subprocess::Stream::out).value_or("");
    }).join();
    return out;
  };
  auto ending = start_on_a_thread(true);
  auto staying = start_on_a_thread(false);
  ASSERT_TRUE(ending.child.has_value()) << ending.child.error();
  ASSERT_TRUE(staying.child.has_value()) << staying.child.error();
  for (const auto* started : {&ending, &staying}) {
    // Starts with all bits set, so a value that was not read cannot pass for an empty mask.
    unsigned long long blocked = ~0ULL;
    unsigned long long ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(started->masks.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << started->masks;
    EXPECT_EQ(blocked, 0u);
    // Signals 1 to 31; the C library keeps two of its own above them.
    EXPECT_EQ(ignored & 0x7FFFFFFFu, 0u);
  }
  auto ended = ending.child->wait_for(30s);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  // Both starting threads were joined long before this point, so the end of its thread has not
  // touched this child.
  EXPECT_TRUE(staying.child->running());
  EXPECT_FALSE(staying.child->try_wait().value().has_value());
}

TEST(Process, WritingToAClosedInputFailsWithoutSignal) {
  // The shell closes its end of the input pipe before it prints, so once "closed" is read the
  // write has no reader left. It must then fail with an error, as an unhandled SIGPIPE would end
  // the test program.
  auto child = Subprocess::start(shell("exec 0<&-; echo closed; sleep 300"));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->read_some(Subprocess::Stream::out).value(), "closed\n");
  auto r = child->write_stdin("data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not write to /bin/sh: Broken pipe");
}

}  // namespace
}  // namespace nimbrel
