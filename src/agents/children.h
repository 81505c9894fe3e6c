#pragma once
// How the agents unit starts child processes: through the desktop seam in the
// program (so the fake desktop can script them), any starter in tests.
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/desktop.h"

namespace nimbrel {

// Set to "1" for every child, so no program is looked up in its working folder.
inline constexpr std::string_view kNoCwdInExePath = "NoDefaultCurrentDirectoryInExePath";

using ChildStarter = std::function<Result<std::unique_ptr<ChildProcess>>(const ChildSpec&)>;

// Asks `desktop` on every call; the desktop must outlive the starter.
inline ChildStarter child_starter_from(Desktop& desktop) {
  return [&desktop](const ChildSpec& spec) { return desktop.start_child(spec); };
}

}  // namespace nimbrel
