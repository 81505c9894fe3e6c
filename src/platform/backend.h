#pragma once
// The real platform of this build (the Linux backend provides it).
#include <memory>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/shell.h"

namespace nimbrel {

struct PlatformBackends {
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Desktop> desktop;
};

// Connects to the display and builds both seams, or says why it cannot.
Result<PlatformBackends> open_platform_backends();

}  // namespace nimbrel
