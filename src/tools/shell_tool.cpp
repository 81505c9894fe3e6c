#include "tools/shell_tool.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/child_drain.h"
#include "runtime/pool.h"

namespace nimbrel::tools {

namespace {

using nlohmann::json;

// The first `limit` bytes of valid UTF-8 text, never splitting a character.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  return text;
}

// The bytes of an output worth keeping: a character at the mark is decoded
// the same from its first bytes as from the whole output once its up to three
// following bytes are there.
constexpr std::size_t kept_bytes(std::size_t shown) { return shown + 3; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::chrono::seconds time_limit(const json& args) {
  const std::int64_t seconds = integer_arg(args, "timeout_sec", 0);
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultCommandTimeLimit;
}

}  // namespace

Result<CommandRun> run_command_blocking(Desktop& desktop, Clock& clock, const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::string>& working_dir,
                                        std::chrono::seconds limit, RunningCommands* running) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  if (working_dir) spec.working_dir = *working_dir;
  spec.stdin_mode = StdioMode::null;
  spec.stdout_mode = StdioMode::pipe;
  spec.stderr_mode = StdioMode::pipe;
  // The limit ends everything the command started in its session, whatever
  // group it moved to; what left for a session of its own is the user's.
  spec.reach = TreeReach::session;
  spec.end_with_program = true;
  auto started = desktop.start_child(spec);
  if (!started) return fail(fmt::format("Failed to run command: {}", started.error()));
  ChildProcess& child = **started;

  // The program's exit ends the session at once (no grace: nobody waits for
  // the answer) and then stops the wait below.
  // `ending` is set before the kill, so a child seen ending by that kill is
  // answered as ended by the quit, not by its exit status.
  std::stop_source quit;
  std::atomic<bool> ending{false};
  const auto end_now = [&child, &quit, &ending] {
    ending.store(true);
    (void)child.kill_tree();
    quit.request_stop();
  };
  struct Registration {
    RunningCommands* running;
    std::uint64_t ticket;  // 0: not registered
    ~Registration() {
      if (ticket != 0) running->remove(ticket);
    }
  } registration{running, running != nullptr ? running->add(end_now).value_or(0) : 0};
  if (running != nullptr && registration.ticket == 0) end_now();  // the program is already ending

  auto drained = drain_child(child, clock, clock.deadline_after(limit), quit.get_token(),
                             DrainLimits{kept_bytes(kCommandStdoutLimit), kept_bytes(kCommandStderrLimit),
                                         kCommandStopGrace});
  if (drained.status == WaitStatus::cancelled || ending.load()) return fail(std::string(kCommandEndedWithProgramText));
  if (drained.status != WaitStatus::ready) {
    return fail(fmt::format("Command did not finish within {} s and was stopped", limit.count()));
  }
  if (drained.read_error) return fail(fmt::format("Failed to run command: {}", *drained.read_error));
  if (!drained.exit) return fail(fmt::format("Failed to run command: {}", drained.exit.error()));
  return CommandRun{*drained.exit, std::move(drained.out), std::move(drained.err)};
}

ToolAnswer run_command(ToolEnv& env, const json& args) {
  auto program = required_text_arg(args, "program", "missing program");
  if (!program) return std::unexpected(std::move(program.error()));
  const std::vector<std::string> arguments = text_list_arg(args, "args");
  const std::optional<std::string> working_dir = optional_text_arg(args, "working_dir");
  const auto limit = time_limit(args);

  // The process start takes each text up to its first NUL byte, which would
  // run something other than what was approved.
  bool nul = has_nul(*program) || (working_dir && has_nul(*working_dir));
  for (const auto& argument : arguments) nul = nul || has_nul(argument);
  if (nul) return std::unexpected(std::string("Failed to run command: nul byte found in provided data"));

  const auto work = [&] {
    return run_command_blocking(env.desktop, env.clock, *program, arguments, working_dir, limit, env.commands);
  };
  Result<CommandRun> run = fail(std::string());
  try {
    run = env.runtime != nullptr ? env.runtime->spawn_blocking(work).get() : work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the command's task ended abnormally"));
  }
  if (!run) return std::unexpected(std::move(run.error()));

  const int exit_code = run->exit_code;
  return json{{"exit_code", exit_code},
              {"stderr", cut_utf8(utf8_lossy(run->stderr_bytes), kCommandStderrLimit)},
              {"stdout", cut_utf8(utf8_lossy(run->stdout_bytes), kCommandStdoutLimit)},
              {"success", exit_code == 0}};
}

}  // namespace nimbrel::tools
