#pragma once
// How the agents unit starts child processes: through the desktop seam in the
// program (so the fake desktop can script them), any starter in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/result.h"
#include "platform/desktop.h"

namespace nimbrel {

// Set to "1" for every child, so no program is looked up in its working folder.
inline constexpr std::string_view kNoCwdInExePath = "NoDefaultCurrentDirectoryInExePath";

// A child with piped output streams, in `working_dir` when given, with the
// rule every child of the program gets; it never outlives the program.
inline ChildSpec piped_child(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& working_dir) {
  ChildSpec child;
  child.program = program;
  child.args = args;
  if (working_dir) child.working_dir = *working_dir;
  child.stdout_mode = StdioMode::pipe;
  child.stderr_mode = StdioMode::pipe;
  child.end_with_program = true;
  child.env.insert_or_assign(std::string(kNoCwdInExePath), std::optional<std::string>(std::in_place, 1, '1'));
  return child;
}

using ChildStarter = std::function<Result<std::unique_ptr<ChildProcess>>(const ChildSpec&)>;

// Asks `desktop` on every call; the desktop must outlive the starter.
inline ChildStarter child_starter_from(Desktop& desktop) {
  return [&desktop](const ChildSpec& spec) { return desktop.start_child(spec); };
}

}  // namespace nimbrel
