// The stream line reader: the input is cut into pieces
// at positions chosen by its first byte; the lines must equal those of the
// whole input fed at once, and every line must be valid UTF-8 without LF.
// Each line also goes through the SSE and NDJSON helpers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "net/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 7 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto collect = [](nimbrel::LineReader& reader, std::vector<std::string>& out) {
    while (auto line = reader.next_line()) out.emplace_back(*line);
  };
  nimbrel::LineReader whole;
  std::vector<std::string> expected;
  whole.feed(input);
  collect(whole, expected);
  nimbrel::LineReader pieces;
  std::vector<std::string> got;
  for (std::size_t at = 0; at < input.size(); at += step) {
    pieces.feed(input.substr(at, step));
    collect(pieces, got);
  }
  if (got != expected || pieces.pending_bytes() != whole.pending_bytes()) std::abort();
  for (const auto& line : got) {
    if (!nimbrel::utf8_valid(line) || line.find('\n') != std::string::npos) std::abort();
    (void)nimbrel::sse_data(line);
    (void)nimbrel::ndjson_record(line);
  }
  return 0;
}
