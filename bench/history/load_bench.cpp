// The history loader's peak memory: loads history.json from the data folder
// given, the way a change does (add_history_entry with max 0 reads the whole
// file and then writes "[]", so nothing but the loaded history is ever held),
// and prints the process's peak resident size before and after, in KiB.
// Usage: history_load_bench <data folder>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "history/history.h"

namespace {

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
