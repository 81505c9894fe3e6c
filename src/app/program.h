#pragma once
// The whole program behind main(): page-opener mode, then normal mode on the
// Linux backends.
#include <functional>

namespace nimbrel {

class App;

// What a test build changes in the program; the shipped program passes none.
struct ProgramTestHooks {
  // Runs on the loop thread before the setup hook, once the App exists.
  std::function<void(App&)> prepare;
  // Lets WebKitWebDriver drive the webviews (see LinuxShellOptions).
  bool webdriver_automation = false;
};

// Returns the exit status.
int run_program(int argc, char** argv, ProgramTestHooks test_hooks = {});

}  // namespace nimbrel
