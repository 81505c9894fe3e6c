// Stands in for the assistant's executable in its relay mode: the relay tests
// start it as a child process with `--screen-tools <port>`, the way a coding
// agent starts the real one, and talk to it over its standard streams.
#include <string_view>

#include "control/relay_mode.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != nimbrel::kScreenToolsFlag) return 64;
  return nimbrel::run_screen_tools_bridge(argc > 2 ? argv[2] : "");
}
