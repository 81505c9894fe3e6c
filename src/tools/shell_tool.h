#pragma once
// run_command: starts a program directly (never through a shell) with an
// argument vector, empty standard input and both outputs read through pipes,
// waits for it on the runtime's blocking pool and answers its exit code with
// the start of what it printed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tools/running_commands.h"
#include "tools/tool_args.h"

namespace nimbrel::tools {

// What of each output the model gets, in bytes; longer outputs are cut at a
// character boundary, without a mark.
inline constexpr std::size_t kCommandStdoutLimit = 4000;
inline constexpr std::size_t kCommandStderrLimit = 1000;
// How long a command may run when the call names no positive `timeout_sec`.
inline constexpr std::chrono::seconds kDefaultCommandTimeLimit{300};
// At the limit the command's process group gets a TERM, and a KILL when the
// command has not ended this long after it.
inline constexpr std::chrono::milliseconds kCommandStopGrace{1000};
inline constexpr std::string_view kCommandEndedWithProgramText = "Command was stopped because Nimbrel quit";

struct CommandRun {
  int exit_code = 0;  // 128 + signal for a child that a signal ended
  // The start of each output: as much as the answer shows, and the few bytes
  // after that which tell whether its last character is whole.
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts the child, reads both outputs to their ends concurrently and waits
// for its exit, all on the calling thread. Both pipes are drained to their
// ends, but only their starts are kept, so a child that prints without end
// takes no more memory. A child still running after `limit` (measured on
// `clock`) has its process group ended: TERM, then KILL after
// kCommandStopGrace. The child is registered with `running` (when given)
// while it runs, so the program's exit ends its session at once; it also has
// the parent-death signal, for a program that dies without its exit.
// Failures are the tool's texts: "Failed to run command: {reason}" when the
// child cannot be started or its output collected, "Command did not finish
// within N s and was stopped" at the limit, kCommandEndedWithProgramText when
// the program's exit ended it.
Result<CommandRun> run_command_blocking(Desktop& desktop, Clock& clock, const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::string>& working_dir,
                                        std::chrono::seconds limit, RunningCommands* running = nullptr);

// `program` (required, "missing program"), `args` (texts), `working_dir`
// (optional; empty means the current folder), `timeout_sec` (a positive
// integer bounds the run, otherwise kDefaultCommandTimeLimit) ->
// {exit_code, stderr, stdout, success: exit_code == 0}. Outputs are decoded
// as UTF-8 with U+FFFD for ill-formed bytes. A non-zero exit is an answer,
// not a failure.
ToolAnswer run_command(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel::tools
