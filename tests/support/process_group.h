#pragma once
// The processes of a process group that still run, read from /proc. A
// process that has ended but waits for its parent to reap it (a zombie)
// counts as gone: it runs nothing any more.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nimbrel::testing {

inline std::vector<int> live_group_members(int pgid) {
  std::vector<int> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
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

}  // namespace nimbrel::testing
