#pragma once
// The whole program behind main(): page-opener mode, then normal mode on the
// Linux backends.
#include <functional>

namespace nimbrel {

class App;

// `prepare` runs on the loop thread before the setup hook, once the App
// exists; the shipped program passes nothing. Returns the exit status.
int run_program(int argc, char** argv, std::function<void(App&)> prepare = {});

}  // namespace nimbrel
