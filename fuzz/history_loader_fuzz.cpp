// The history loader over any history.json. Every reader gets the bytes in a
// heap copy of exactly their size, so that a read past the end shows: the
// loader's own reading (the splitter that cuts the list into entries, each
// entry's reader and the packing of its tool calls) and the full JSON reader.
// Where both read the text, they give the same entries. The file is also
// read from a data folder of its own, and the entries it yields are written
// and read back unchanged.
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
  const std::string_view text(exact.get(), size);
  const auto loaded = nimbrel::read_history_text(text);
  const auto full = nimbrel::read_json_text<std::vector<nimbrel::SessionEntry>>(text);
  if (loaded && full && *loaded != *full) std::abort();

  std::ofstream(folder.path / "history.json", std::ios::binary).write(reinterpret_cast<const char*>(data), size);
  const auto entries = nimbrel::load_history(folder.path);
  auto again = nimbrel::read_json_text<std::vector<nimbrel::SessionEntry>>(nimbrel::history_file_text(entries));
  if (!again || *again != entries) std::abort();
  return 0;
}
