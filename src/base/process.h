#pragma once
// Child processes started from an argument vector (never through a shell), in
// a process group (or a session) of their own so that ending one ends
// everything it started.
//
//   ProcessOptions o;
//   o.argv = {"ssh", "-V"};
//   o.stdout_mode = Stdio::pipe;
//   auto child = Subprocess::start(o);          // "failed to start ssh: ..."
//   auto out = child->communicate("", std::chrono::seconds(5));
//
// A Subprocess that is destroyed while its child still runs kills the
// child's process group and reaps the child.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace nimbrel {

enum class Stdio { inherit, null, pipe };

struct ProcessOptions {
  // argv[0] is the program: a path when it holds "/", otherwise looked up in
  // the child's PATH.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // The child's environment: this process's, without `remove_env`, with `set_env`.
  bool clear_env = false;
  std::vector<std::string> remove_env;
  std::vector<std::pair<std::string, std::string>> set_env;
  // Empty: this process's working folder.
  std::filesystem::path working_dir;
  // The child gets SIGKILL when the thread that started it ends, or this
  // whole process dies (a parent-death signal): a backstop for children that
  // must never outlive the program, even when it is killed. Start such a
  // child from a thread that lives as long as the child may.
  bool end_with_parent = false;
  // The child leads a new session (and so a new process group) instead of
  // only a new process group.
  bool new_session = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class Subprocess {
 public:
  enum class Stream { out, err };

  static Result<Subprocess> start(const ProcessOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }

  // Pipe descriptors, or -1 when the stream is not a pipe (or was closed).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Writes every byte to the child's standard input.
  Result<void> write_stdin(std::string_view bytes);
  // Closes standard input so the child sees its end.
  void close_stdin();
  // Blocks until some bytes arrive; an empty text means the stream ended.
  Result<std::string> read_some(Stream stream, size_t max_bytes = 65536);
  // Reads the stream to its end.
  Result<std::string> read_all(Stream stream);

  // Writes `input` (when standard input is a pipe), closes standard input,
  // collects standard output and error to their ends and waits for the exit.
  // With a time limit, a child still running then has its group ended and
  // the call fails with "<program> did not finish within N ms".
  Result<ProcessOutput> communicate(std::string_view input,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Waits for the exit. Repeated calls give the same status.
  Result<ExitStatus> wait();
  // Waits at most `limit`; empty when the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Does not block.
  Result<std::optional<ExitStatus>> try_wait();

  // SIGTERM to the group, then SIGKILL after `grace`; reaps the child.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // SIGKILL to the group; reaps the child.
  ExitStatus kill();

  bool running() const { return pid_ > 0 && !status_; }

 private:
  Subprocess() = default;
  void release();
  void close_fd(int& fd);
  void signal_group(int sig);

  pid_t pid_ = -1;
  std::string program_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

// The full path of this program, asked of the system.
Result<std::string> own_executable_path();

}  // namespace nimbrel
