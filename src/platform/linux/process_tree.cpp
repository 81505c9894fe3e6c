#include "platform/linux/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace nimbrel {

namespace {

// One line of /proc/<pid>/stat, the fields the tree needs.
struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // start time in clock ticks: tells a reused number apart
};

// Read with plain calls: a process may end between the listing and the read.
std::optional<ProcEntry> read_entry(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  buffer[got] = '\0';
  // The command name may hold anything, ")" too: the fields follow the last.
  const char* close = nullptr;
  for (const char* at = buffer; *at != '\0'; ++at) {
    if (*at == ')') close = at;
  }
  if (close == nullptr) return std::nullopt;
  ProcEntry entry;
  entry.pid = pid;
  char state = 0;
  int parent = 0;
  int group = 0;
  int session = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &parent, &group, &session, &entry.start) != 5) {
    return std::nullopt;
  }
  if (state == 'Z' || state == 'X') return std::nullopt;  // ended: runs nothing, holds nothing
  entry.parent = parent;
  entry.group = group;
  entry.session = session;
  return entry;
}

std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (const dirent* item = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || pid <= 0) continue;
    if (auto entry = read_entry(static_cast<pid_t>(pid))) table.push_back(*entry);
  }
  ::closedir(dir);
  return table;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void send_through(int pidfd, int sig) { (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

}  // namespace

ProcessTree::ProcessTree(pid_t root, TreeReach reach, bool root_running)
    : root_(root), reach_(reach), root_running_(root_running) {}

ProcessTree::~ProcessTree() {
  for (const Held& h : held_) ::close(h.fd);
}

bool ProcessTree::holds(pid_t pid) const {
  return std::any_of(held_.begin(), held_.end(), [pid](const Held& h) { return h.pid == pid; });
}

std::vector<pid_t> ProcessTree::pids() const {
  std::vector<pid_t> out;
  for (const Held& h : held_) out.push_back(h.pid);
  return out;
}

std::size_t ProcessTree::record() {
  const std::vector<ProcEntry> table = process_table();
  const pid_t self = ::getpid();
  // A session or group id stays taken while any process still uses it, so
  // the child's own ids name its tree even after it was reaped; its number
  // as a parent only while it is not.
  std::set<pid_t> members;
  for (const Held& h : held_) members.insert(h.pid);
  if (root_running_) members.insert(root_);
  const auto belongs = [&](const ProcEntry& e) {
    switch (reach_) {
      case TreeReach::group:
        return e.group == root_;
      case TreeReach::session:
        return e.session == root_;
      case TreeReach::descendants:
        // Started by a member, or in a session or group that the child or a
        // member leads: what a member started that was handed elsewhere when
        // its parent ended is still found by the session or group it is in.
        return members.contains(e.parent) || e.session == root_ || e.group == root_ ||
               members.contains(e.session) || members.contains(e.group);
    }
    return false;
  };
  std::vector<ProcEntry> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcEntry& e : table) {
      if (e.pid == self || members.contains(e.pid) || !belongs(e)) continue;
      members.insert(e.pid);
      found.push_back(e);
      grew = true;
    }
    if (reach_ != TreeReach::descendants) break;  // one pass decides group and session
  }
  if (root_running_ && !holds(root_)) {
    if (auto entry = read_entry(root_)) found.push_back(*entry);
  }
  std::size_t added = 0;
  for (const ProcEntry& e : found) {
    if (holds(e.pid)) continue;
    const int fd = open_pidfd(e.pid);
    if (fd < 0) continue;  // ended meanwhile
    // The number may have been taken by a new process between the read and
    // the pidfd: keep it only when the start time is still the one read.
    const auto again = read_entry(e.pid);
    if (!again || again->start != e.start) {
      ::close(fd);
      continue;
    }
    held_.push_back({e.pid, fd});
    ++added;
  }
  return added;
}

void ProcessTree::signal_all(int sig) {
  for (const Held& h : held_) send_through(h.fd, sig);
}

void ProcessTree::kill_all() {
  // A bounded number of rounds: each one finds only what a process started
  // between the previous look and its stop.
  record();
  for (int round = 0; round < 64; ++round) {
    signal_all(SIGSTOP);
    if (record() == 0) break;
  }
  signal_all(SIGKILL);
}

}  // namespace nimbrel
