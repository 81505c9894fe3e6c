#include "base/log.h"

#include <string>

namespace nimbrel {

void write_log_line(std::string_view area, std::string_view text) {
  // One write per line so that lines from several threads never interleave.
  std::string line = fmt::format("[{}] {}\n", area, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nimbrel
