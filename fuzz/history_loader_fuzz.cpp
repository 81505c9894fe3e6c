// The history loader over any history.json: the file is read from a data
// folder of its own, and the entries it yields are written and read back
// unchanged. The same bytes also go to the JSON reader straight from a heap
// copy of exactly their size, so that a read past the end shows.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "base/json_reader.h"
#include "history/history.h"

namespace {

struct Folder {
  std::filesystem::path path;
  Folder() {
    char name[] = "/tmp/nimbrel-history-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path = name;
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  // No terminating NUL and no spare capacity after the last byte.
  const std::unique_ptr<char[]> exact(new char[size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  (void)nimbrel::read_json_text<std::vector<nimbrel::SessionEntry>>(std::string_view(exact.get(), size));

  std::ofstream(folder.path / "history.json", std::ios::binary).write(reinterpret_cast<const char*>(data), size);
  const auto entries = nimbrel::load_history(folder.path);
  auto again = nimbrel::read_json_text<std::vector<nimbrel::SessionEntry>>(nimbrel::history_file_text(entries));
  if (!again || *again != entries) std::abort();
  return 0;
}
