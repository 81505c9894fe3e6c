// Child processes on Linux: an argument vector started in a process group or
// a session of its own, whose tree (see TreeReach) is found in /proc and
// ended as one; a terminal emulator around it when the user must see it.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/process.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/process_tree.h"

namespace nimbrel {

namespace {

Stdio stdio_of(StdioMode mode) {
  switch (mode) {
    case StdioMode::null:
      return Stdio::null;
    case StdioMode::pipe:
      return Stdio::pipe;
    case StdioMode::inherit:
      return Stdio::inherit;
  }
  return Stdio::null;
}

int exit_code_of(const ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(Subprocess process, TreeReach reach)
      : reach_(reach),
        process_(std::move(process)),
        pid_(static_cast<std::uint32_t>(process_.pid())),
        tree_(static_cast<pid_t>(pid_), reach_, true),
        stdout_fd_(process_.stdout_fd()),
        stderr_fd_(process_.stderr_fd()),
        // Readable once the child has ended, whoever reaps it; ours until
        // the handle goes, so a wait never polls a descriptor closed meanwhile.
        exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, process_.pid(), 0))),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~LinuxChild() override {
    if (exit_fd_ >= 0) ::close(exit_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // Dropping the handle leaves the child running: a detached thread keeps
    // its pipes drained (so it never blocks on a full one) and reaps it.
    std::lock_guard lock(mutex_);
    if (!process_.running()) return;
    process_.close_stdin();
    std::thread([process = std::move(process_)]() mutable {
      std::vector<pollfd> fds;
      for (int fd : {process.stdout_fd(), process.stderr_fd()}) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
      char buffer[4096];
      while (!fds.empty()) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        for (auto it = fds.begin(); it != fds.end();) {
          if (it->revents != 0 && read(it->fd, buffer, sizeof buffer) <= 0 && errno != EAGAIN && errno != EINTR) {
            it = fds.erase(it);
          } else {
            ++it;
          }
        }
      }
      process.wait();
    }).detach();
  }

  std::uint32_t pid() const override { return pid_; }

  Result<void> write_stdin(std::string_view bytes) override {
    std::lock_guard lock(stdin_mutex_);
    return process_.write_stdin(bytes);
  }
  // A child that ends once its input ends hands what it started to the
  // system, where only its own group and session are still found: the rest
  // of its tree (a pseudo-terminal's session) is held now, so the end of the
  // tree still reaches it.
  void close_stdin() override {
    if (reach_ == TreeReach::descendants) {
      std::lock_guard lock(mutex_);
      if (process_.running()) tree_.record();
    }
    std::lock_guard lock(stdin_mutex_);
    process_.close_stdin();
  }

  // The two streams are read without the state lock: a read may block for
  // as long as the child is quiet, and waiting or killing must go on.
  Result<std::string> read_stdout() override { return read_stream(stdout_fd_, "output"); }
  Result<std::string> read_stderr() override { return read_stream(stderr_fd_, "error output"); }

  Result<int> wait() override {
    // Sleeps until the child ends, without the state lock, so that killing
    // it meanwhile goes on; no periodic wake-up while a child runs.
    while (true) {
      {
        std::lock_guard lock(mutex_);
        auto done = exit_fd_ >= 0 ? process_.try_wait() : process_.wait_for(std::chrono::milliseconds(50));
        if (!done) return fail(done.error());
        if (*done) return exit_code_of(**done);
      }
      if (exit_fd_ >= 0) {
        pollfd p{exit_fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::optional<int> try_wait() override {
    std::lock_guard lock(mutex_);
    auto done = process_.try_wait();
    if (!done || !*done) return std::nullopt;
    return exit_code_of(**done);
  }

  // The tree is found in /proc and held before anything is signalled, so
  // what the child started is still ended after the child's own end handed
  // it elsewhere; what was held earlier (see close_stdin) is ended with it.
  Result<void> kill_tree() override {
    std::lock_guard lock(mutex_);
    if (!process_.running()) tree_.root_reaped();
    tree_.kill_all();
    if (process_.running()) process_.kill();
    return {};
  }

  Result<void> terminate_tree(std::chrono::milliseconds grace) override {
    std::lock_guard lock(mutex_);
    if (!process_.running()) tree_.root_reaped();
    tree_.record();
    if (process_.running()) {
      tree_.signal_all(SIGTERM);
      (void)process_.wait_for(grace);
      if (!process_.running()) tree_.root_reaped();
    }
    tree_.kill_all();
    if (process_.running()) process_.kill();
    return {};
  }

  void stop_reading() override {
    stopped_ = true;
    // Never read back: the counter stays set and wakes every reader.
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Waits for the pipe or for stop_reading; what the pipe holds when the stop
  // comes is still taken once.
  Result<std::string> read_stream(int fd, const char* what) {
    if (fd < 0) return fail(fmt::format("The child's {} is not a pipe", what));
    if (stopped_) return std::string();
    std::string buffer(65536, '\0');
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("Cannot read the child's {}: {}", what, std::strerror(errno)));
      }
      if (p[0].revents == 0) return std::string();  // only the stop
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(fmt::format("Cannot read the child's {}: {}", what, std::strerror(errno)));
    }
  }

  TreeReach reach_;
  std::mutex mutex_;
  std::mutex stdin_mutex_;
  Subprocess process_;
  std::uint32_t pid_;
  ProcessTree tree_;
  int stdout_fd_;
  int stderr_fd_;
  int exit_fd_;
  int wake_fd_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

ChildLauncher::ChildLauncher() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

ChildLauncher::~ChildLauncher() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Result<Subprocess> ChildLauncher::start(const ProcessOptions& options) {
  std::packaged_task<Result<Subprocess>()> task([&options] { return Subprocess::start(options); });
  auto started = task.get_future();
  {
    std::lock_guard lock(mutex_);
    if (ending_) return fail("The program is ending");
    jobs_.emplace_back([&task] { task(); });
  }
  wake_.notify_all();
  return started.get();
}

Result<std::unique_ptr<ChildProcess>> start_linux_child(const ChildSpec& spec, ChildLauncher* launcher) {
  if (spec.program.empty()) return fail("No program to start");
  ProcessOptions options;
  if (spec.visible_console) {
    // The Debian alternative names the user's terminal; "-e" runs the rest
    // as the argument vector.
    options.argv = {"x-terminal-emulator", "-e", spec.program};
    options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
  } else {
    options.argv = {spec.program};
    options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
    options.stdin_mode = stdio_of(spec.stdin_mode);
    options.stdout_mode = stdio_of(spec.stdout_mode);
    options.stderr_mode = stdio_of(spec.stderr_mode);
  }
  for (const auto& [name, value] : spec.env) {
    if (value) {
      options.set_env.emplace_back(name, *value);
    } else {
      options.remove_env.push_back(name);
    }
  }
  if (!spec.working_dir.empty()) options.working_dir = spec.working_dir;
  // The session is what ends with the child's tree; a terminal the user sees
  // is the user's, and keeps the group it always had.
  const TreeReach reach = spec.visible_console ? TreeReach::group : spec.reach;
  options.new_session = reach != TreeReach::group;
  // A child of the program's own work never outlives it; a terminal the user
  // sees is the user's to close.
  options.end_with_parent = spec.end_with_program && !spec.visible_console && launcher != nullptr;
  auto started = options.end_with_parent ? launcher->start(options) : Subprocess::start(options);
  if (!started) return fail(started.error());
  return std::unique_ptr<ChildProcess>(new LinuxChild(std::move(*started), reach));
}

}  // namespace nimbrel
