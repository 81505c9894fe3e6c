// The history loader's peak memory: loads history.json from the data folder
// given, the way a change does (add_history_entry with max 0 reads the whole
// file and then writes "[]", so nothing but the loaded history is ever held),
// and prints the process's peak resident size before and after, in KiB.
// Usage: history_load_bench <data folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "history/history.h"

namespace {

// VmHWM: the process's own peak (getrusage's figure would carry the peak of
// the process that started it, from before the exec).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: history_load_bench <data folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const long before = peak_kib();
  nimbrel::add_history_entry(folder, nimbrel::SessionEntry{}, 0);
  std::printf("%ld %ld\n", before, peak_kib());
  return 0;
}
