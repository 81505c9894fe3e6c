// Saves two alternating settings records to <folder>/config.json until it is
// killed. It says "ready" once the first save is done; the crash test then
// kills it at a random moment.
//
//   settings_save_loop <folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "settings/data_folder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_save_loop <folder>\n");
    return 2;
  }
  const std::filesystem::path path = std::filesystem::path(argv[1]) / "config.json";
  nimbrel::AppConfig a = nimbrel::default_app_config(nullptr);
  a.agent = "a";
  // A long prompt makes every write take more than one block.
  a.system_prompt = std::string(64 * 1024, 'a');
  nimbrel::AppConfig b = a;
  b.agent = "b";
  b.system_prompt = std::string(3 * 1024, 'b');
  b.agent_models = {{"codex", "x"}};
  for (unsigned long i = 0;; ++i) {
    if (auto r = nimbrel::save_config(path, i % 2 ? b : a); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    // After the first save the test may kill at any moment.
    if (i == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
