/*
 * Starts child programs, exchanges bytes with them over pipes and collects their exit status.
 * Subprocess::start builds the environment, finds the program, makes the pipes and launches
 * through posix_spawn, or through its own fork and exec when the child must end with its parent.
 * The object then owns this process's pipe ends, the pid and, where available, a pidfd. The exit
 * status is kept once the child is reaped, and later waits answer from it. Each child leads its
 * own process group, so signals sent through the object can reach the child's descendants in that
 * group as well.
 */
#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

extern char** environ;

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the GNU strerror_r, which returns the text and may leave buf untouched, so the result is
// read from the returned pointer.
std::string errno_text(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

// Owns the descriptors made while starting, until they are handed over.
struct PipePair {
  // -1 stands for an end that was never opened or has been handed over, and the destructor skips
  // it.
  int read_end = -1;
  int write_end = -1;
  ~PipePair() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

std::vector<std::string> child_environment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  // Keeps the order in which names first appeared, since the map sorts them. Names removed later
  // stay listed here and are skipped when the result is built.
  std::vector<std::string> order;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(entry.substr(0, eq));
      // When the inherited environment holds a name twice, the first entry wins.
      if (env.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
    }
  }
  // Removal comes before setting, so a name in both lists ends up set. A name that replaces an
  // inherited value keeps its place in the order.
  for (const auto& name : o.remove_env) env.erase(name);
  for (const auto& [name, value] : o.set_env) {
    if (env.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    out.push_back(name + "=" + it->second);
    env.erase(it);  // a name set twice appears once
  }
  return out;
}

// The program's path: as given when it holds "/", else the first executable
// match in the child's PATH.
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  // Not checked here, so a wrong path shows up as an error of the launch. A relative one is looked
  // up after the change to the working folder.
  if (program.find('/') != std::string::npos) return program;
  // Used when the child's environment has no PATH entry.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  size_t start = 0;
  // The bound is inclusive so that an empty last piece counts too. For "/bin:" the second round
  // starts at 5, the length of the text, and finds an empty piece, which stands for the current
  // folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(start, end - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, program);
    struct stat st;
    // The check for a regular file is needed because folders commonly pass the X_OK test as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  // An exit fills code and a death by signal fills signal; the other field keeps its default.
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// write() without letting SIGPIPE end this process: the signal is blocked for
// this thread during the call and a pending one raised by it is consumed.
ssize_t write_no_sigpipe(int fd, const void* data, size_t size, int& err) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write was not raised by it, so it must be left for
  // whoever expects it.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  // Saved at once, because the signal calls below can change errno.
  err = n < 0 ? errno : 0;
  if (n < 0 && err == EPIPE && !was_pending) {
    // A zero timeout takes the pending signal if there is one and never waits for it.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return n;
}

// posix_spawn with the child's streams, working folder, own process group,
// default signal dispositions and an empty mask. Gives 0 or an errno.
int spawn(pid_t& pid, const std::string& path, const ProcessOptions& o, int stdin_fd, int stdout_fd, int stderr_fd,
          char* const argv[], char* const envp[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Destroys both spawn objects on every way out, including the early return after a failed
  // action.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // Each call adds at most one action and gives 0 or an error number. The pipe ends are
  // close-on-exec, but the copy that dup2 puts at the target is not, so the stream survives the
  // exec.
  auto wire = [&](Stdio mode, int target, int pipe_fd, int null_flags) {
    switch (mode) {
      case Stdio::inherit: return 0;
      case Stdio::null: return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
      case Stdio::pipe: return posix_spawn_file_actions_adddup2(&actions, pipe_fd, target);
    }
    return 0;
  };
  // The actions run in the child in the order they are added. The streams must be in place before
  // everything from descriptor 3 up is closed, as that closes the original pipe ends.
  int rc = wire(o.stdin_mode, 0, stdin_fd, O_RDONLY);
  if (!rc) rc = wire(o.stdout_mode, 1, stdout_fd, O_WRONLY);
  if (!rc) rc = wire(o.stderr_mode, 2, stderr_fd, O_WRONLY);
  // Nothing but the three standard streams reaches the child.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!rc && !o.working_dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, o.working_dir.c_str());
  if (rc) return rc;

  // Own process group; default dispositions and an empty mask, whatever this
  // process ignores or blocks.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // A new session is a new process group too.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Group 0 means a new group whose id is the child's own pid, which signal_group relies on when
    // it signals the negated pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  // posix_spawn returns the error number itself instead of setting errno, so it can be passed on
  // directly.
  return posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
}

// How the child's three standard streams are set up: a pipe end to put in
// place, /dev/null, or this process's own.
struct StreamWiring {
  Stdio mode;
  // Read only when mode is pipe; otherwise it may be -1.
  int pipe_fd;
};

// Starts the child with fork and exec, for what posix_spawn cannot give it: a
// parent-death signal (SIGKILL when the starting thread ends, or this whole
// process dies). Between the fork and the exec the child makes only system
// calls; an exec that fails sends its errno back through a pipe. Gives 0 or
// an errno.
int start_ending_with_parent(pid_t& pid, const char* path, char* const argv[], char* const envp[],
                             const StreamWiring (&streams)[3], const char* working_dir, bool new_session) {
  int report[2];
  // Close-on-exec is what makes success visible: a working exec closes the child's write end, and
  // the parent's read then gives 0 bytes.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Every signal is held across the fork, so no handler of this process runs
  // in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  // _Fork runs no pthread_atfork handlers, which might take locks that another thread held at the
  // fork.
  const pid_t child = _Fork();
  if (child == 0) {
    // Sends the error number to the parent and leaves through _exit, so that neither exit handlers
    // nor buffered output of the copied process run in the child.
    auto die = [&](int code) {
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent went before the signal was set
    if (new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) die(errno);
    for (int target = 0; target < 3; ++target) {
      const StreamWiring& s = streams[target];
      if (s.mode == Stdio::pipe) {
        // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so in that
        // case the flag is cleared instead.
        if (s.pipe_fd == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(s.pipe_fd, target) < 0) die(errno);
      } else if (s.mode == Stdio::null) {
        const int null_fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) die(errno);
        // open gives the lowest free number, which is the target itself when that stream was
        // closed in this process. It is then already in place and must not be closed.
        if (null_fd != target) {
          if (::dup2(null_fd, target) < 0) die(errno);
          ::close(null_fd);
        }
      }
    }
    // Nothing but the three standard streams reaches the child (the report
    // pipe closes at the exec).
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (working_dir != nullptr && ::chdir(working_dir) != 0) die(errno);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Handlers would fall back to the default at the exec anyway, but ignored signals stay ignored
    // across it. Results are not checked, since some numbers are reserved by the C library and
    // refuse the change.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    }
    // The mask is emptied only after the reset above, so a signal held since the fork meets the
    // default disposition and not a copied handler.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    die(errno);
  }
  const int fork_error = child < 0 ? errno : 0;
  // The parent gets its old mask back, then closes its write end. With that end still open, the
  // read below would never see the end of the pipe after a successful exec.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (fork_error != 0) {
    ::close(report[0]);
    return fork_error;
  }
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole number means that the child gave up before or at the exec. It is reaped here because
  // no Subprocess will exist to do it.
  if (n == static_cast<ssize_t>(sizeof code)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return code;
  }
  pid = child;
  return 0;
}

}  // namespace

// On failure nothing is left behind: the PipePair objects close whatever was opened, and the
// message names the program as it was given.
Result<Subprocess> Subprocess::start(const ProcessOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return fail("failed to start: no program was given");
  const std::string& program = o.argv[0];
  auto start_fail = [&](int code) { return fail(fmt::format("failed to start {}: {}", program, errno_text(code))); };

  std::vector<std::string> env = child_environment(o);
  auto resolved = resolve_program(program, env);
  if (!resolved) return start_fail(ENOENT);

  PipePair in, out, err;
  auto make_pipe = [](Stdio mode, PipePair& p) {
    if (mode != Stdio::pipe) return 0;
    int fds[2];
    // Close-on-exec keeps these ends out of children that other threads start at the same moment.
    // A stray copy of a write end would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read_end = fds[0];
    p.write_end = fds[1];
    return 0;
  };
  if (int e = make_pipe(o.stdin_mode, in)) return start_fail(e);
  if (int e = make_pipe(o.stdout_mode, out)) return start_fail(e);
  if (int e = make_pipe(o.stderr_mode, err)) return start_fail(e);

  std::vector<char*> argv_ptrs;
  // These pointers lead into the strings of o.argv and env, so neither may change until the launch
  // has returned.
  for (const auto& a : o.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (o.end_with_parent) {
    const StreamWiring streams[3] = {
        {o.stdin_mode, in.read_end}, {o.stdout_mode, out.write_end}, {o.stderr_mode, err.write_end}};
    rc = start_ending_with_parent(pid, resolved->c_str(), argv_ptrs.data(), env_ptrs.data(), streams,
                                  o.working_dir.empty() ? nullptr : o.working_dir.c_str(), o.new_session);
  } else {
    rc = spawn(pid, *resolved, o, in.read_end, out.write_end, err.write_end, argv_ptrs.data(), env_ptrs.data());
  }
  if (rc) return start_fail(rc);

  Subprocess child;
  child.pid_ = pid;
  child.program_ = program;
  // Only this process's ends move to the object. The child's ends stay in the PipePair objects and
  // close on return; an output's write end kept open here would stop reads from ever reaching the
  // end.
  child.stdin_fd_ = std::exchange(in.write_end, -1);
  child.stdout_fd_ = std::exchange(out.read_end, -1);
  child.stderr_fd_ = std::exchange(err.read_end, -1);
  // May fail and leave -1, in which case wait_for falls back to short sleeps.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and its descriptors closed before the new ones are taken
    // over.
    release();
    // The source is left with -1 in place of its pid and descriptors, so its destructor cannot
    // touch the child that moved here.
    pid_ = std::exchange(other.pid_, -1);
    program_ = std::move(other.program_);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Subprocess::~Subprocess() { release(); }

void Subprocess::release() {
  // kill also waits for the child, so releasing a running one blocks until it has been reaped.
  if (running()) kill();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
}

void Subprocess::close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second close harmless and tells the other methods that the stream is
  // gone.
  fd = -1;
}

// The child sees the end of its input once no other copy of the write end is open.
void Subprocess::close_stdin() { close_fd(stdin_fd_); }

void Subprocess::signal_group(int sig) {
  // The child is not reaped yet, so its group id cannot have been reused.
  if (!running()) return;
  // A negative pid addresses the whole group; if that fails, the child alone is signalled.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

// Blocks until every byte has been accepted, going on after partial writes. It reads nothing
// meanwhile, so a child that fills its output pipe can stall both sides; communicate handles the
// two directions together.
Result<void> Subprocess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return fail(fmt::format("{} has no open input", program_));
  while (!bytes.empty()) {
    int e = 0;
    ssize_t n = write_no_sigpipe(stdin_fd_, bytes.data(), bytes.size(), e);
    if (n < 0) {
      if (e == EINTR) continue;
      // Reached only when the descriptor is non-blocking, as communicate makes it. The poll waits
      // for room instead of spinning.
      if (e == EAGAIN) {
        pollfd p{stdin_fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(fmt::format("could not write to {}: {}", program_, errno_text(e)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Gives whatever is available, up to max_bytes, after waiting for at least one byte. An empty
// string means the end of the stream.
Result<std::string> Subprocess::read_some(Stream stream, size_t max_bytes) {
  int fd = stream == Stream::out ? stdout_fd_ : stderr_fd_;
  if (fd < 0) return fail(fmt::format("{} has no open output", program_));
  // At least one byte is asked for, because a read of size 0 returns 0 and would look like the
  // end.
  std::string buf(max_bytes == 0 ? 1 : max_bytes, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(fmt::format("could not read from {}: {}", program_, errno_text(errno)));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

// Drains one stream only. If the other is a pipe too, a child that fills it stops and this call
// keeps waiting.
Result<std::string> Subprocess::read_all(Stream stream) {
  std::string all;
  while (true) {
    auto piece = read_some(stream);
    if (!piece) return piece;
    if (piece->empty()) return all;
    all += *piece;
  }
}

Result<std::optional<ExitStatus>> Subprocess::try_wait() {
  // A reaped child cannot be waited for again, so the stored status answers later calls.
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process to wait for");
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(fmt::format("could not wait for {}: {}", program_, errno_text(errno)));
  // An empty optional means still running, which is different from the failure results above and
  // below.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode_status(raw);
  // The pidfd has served its purpose once the child is reaped.
  close_fd(pidfd_);
  return status_;
}

Result<ExitStatus> Subprocess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process to wait for");
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(fmt::format("could not wait for {}: {}", program_, errno_text(errno)));
  status_ = decode_status(raw);
  close_fd(pidfd_);
  return *status_;
}

Result<std::optional<ExitStatus>> Subprocess::wait_for(std::chrono::milliseconds limit) {
  // A fixed deadline keeps the total wait within the limit however often the loop wakes. Even with
  // a limit of 0 the child is checked once.
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto done = try_wait();
    if (!done || *done) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      // A pidfd becomes readable when the process ends. The cast above cuts fractions, so 7.9 ms
      // left counts as 7, and the extra millisecond avoids waking early. The cap keeps the value
      // within an int.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    } else {
      // Without a pidfd the child is checked at least about every 5 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Asks with SIGTERM first and turns to SIGKILL when the grace time passes or the wait fails.
// Without a child it gives a default status.
ExitStatus Subprocess::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return {};
  signal_group(SIGTERM);
  auto done = wait_for(grace);
  if (done && *done) return **done;
  return kill();
}

ExitStatus Subprocess::kill() {
  if (status_) return *status_;
  if (pid_ <= 0) return {};
  signal_group(SIGKILL);
  // Waiting reaps the child, so that no zombie remains. If the wait fails, a default status is
  // returned.
  auto s = wait();
  return s ? *s : ExitStatus{};
}

// Feeds the input and drains both outputs in one poll loop, so neither side can block the other,
// then collects the status. One deadline covers both phases.
Result<ProcessOutput> Subprocess::communicate(std::string_view input,
                                                std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  auto time_left_ms = [&]() -> int {
    // -1 makes poll wait without a limit; 0 is kept for a deadline that has passed.
    if (!limit) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  auto timed_out = [&]() {
    // The child is killed and reaped before the failure is returned, and output gathered so far is
    // dropped.
    kill();
    return fail(fmt::format("{} did not finish within {} ms", program_, limit->count()));
  };

  // Non-blocking, because a blocking write larger than the pipe's free room would stop this loop
  // from draining the output the child may be stuck on. Without input the stream is closed at
  // once.
  if (stdin_fd_ >= 0 && !input.empty()) {
    ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  } else {
    close_stdin();
  }
  ProcessOutput output;
  // Runs until all three streams are closed. A descendant that inherited an output pipe can keep
  // it open after the child itself has ended.
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    pollfd fds[3];
    int count = 0;
    if (stdin_fd_ >= 0) fds[count++] = {stdin_fd_, POLLOUT, 0};
    if (stdout_fd_ >= 0) fds[count++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[count++] = {stderr_fd_, POLLIN, 0};
    int wait_ms = time_left_ms();
    if (limit && wait_ms == 0) return timed_out();
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("could not read from {}: {}", program_, errno_text(errno)));
    }
    if (ready == 0) continue;  // the deadline check above ends the loop
    for (int k = 0; k < count; ++k) {
      // Hang-ups and errors count as events too; the read or write below then finds out what
      // happened.
      if (!fds[k].revents) continue;
      if (fds[k].fd == stdin_fd_) {
        int e = 0;
        ssize_t n = write_no_sigpipe(stdin_fd_, input.data(), input.size(), e);
        if (n >= 0) input.remove_prefix(static_cast<size_t>(n));
        // A child that stops reading ends the input; that is not a failure here.
        if ((n < 0 && e != EINTR && e != EAGAIN) || input.empty()) close_stdin();
        continue;
      }
      // A reference to the member, so that close_fd sets the member itself to -1 and the loop
      // condition sees it.
      int& fd = fds[k].fd == stdout_fd_ ? stdout_fd_ : stderr_fd_;
      std::string& sink = &fd == &stdout_fd_ ? output.stdout_bytes : output.stderr_bytes;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  // Closed streams do not prove that the child has ended, so it still has to be waited for.
  if (!limit) {
    auto s = wait();
    if (!s) return std::unexpected(std::move(s.error()));
    output.status = *s;
    return output;
  }
  // With no time left this is still one check, so a child that has already ended gives its status
  // and not a timeout.
  auto s = wait_for(std::chrono::milliseconds(time_left_ms()));
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return timed_out();
  output.status = **s;
  return output;
}

Result<std::string> own_executable_path() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Gives the system's text with its number, as in "No such file or directory (os error 2)".
  if (ec) return fail(std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")");
  return path.string();
}

}  // namespace nimbrel
