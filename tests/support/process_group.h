#pragma once
// The processes of a process group that still run, read from /proc. A
// process that has ended but waits for its parent to reap it (a zombie)
// counts as gone: it runs nothing any more.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

// The state letter of a process ('Z' for one waiting to be reaped), or 0 when
// there is no such process.
inline char process_state(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return 0;
  const std::string stat(buffer, static_cast<std::size_t>(got));
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether the process still runs once a kill sent to it has had time to land
// (up to 10 s, see members_left_after_kill).
inline bool runs_after_kill(int pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto runs = [pid] {
    const char state = process_state(pid);
    return state != 0 && state != 'Z';
  };
  while (runs() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return runs();
}

inline std::vector<int> live_group_members(int pgid) {
  std::vector<int> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process may end between the listing and the
    // read, which a stream reports by throwing.
    std::string stat;
    if (const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[1024];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (got > 0) stat.assign(buffer, static_cast<std::size_t>(got));
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name: state, parent, process group.
    char state = 0;
    int parent = 0;
    int group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
    if (group == pgid && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

// The members still running once a kill sent to the group has had time to
// land: a killed process ends when it next runs, which a loaded machine can
// put off for a moment after the sender returns. Waits up to 10 s.
inline std::vector<int> members_left_after_kill(int pgid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto left = live_group_members(pgid);
  while (!left.empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = live_group_members(pgid);
  }
  return left;
}

}  // namespace nimbrel::testing
