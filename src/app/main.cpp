// Nimbrel's entry point: one executable, three process modes chosen in order.
#include <cstdio>

#include "core/page_opener.h"
#include "core/startup.h"
#include "platform/backend.h"
#include "platform/open_uri.h"

int main(int argc, char** argv) {
  using namespace nimbrel;

  // 1. Page-opener mode.
  const auto opener = run_page_opener(argc, argv, open_uri_with_default_app);
  if (opener.end_process) return opener.status;

  // 2. The relay mode ("--screen-tools" and a port) joins here with the
  //    screen-tools relay.

  // 3. Normal mode.
  auto backends = open_platform_backends();
  if (!backends) {
    std::fprintf(stderr, "error while building the application: %s\n", backends.error().c_str());
    return 101;
  }
  return run_normal_mode(*backends->shell, *backends->desktop, StartupHooks{});
}
