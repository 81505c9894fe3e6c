#include "tools/shell_tool.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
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
                                        std::chrono::seconds limit) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  if (working_dir) spec.working_dir = *working_dir;
  spec.stdin_mode = StdioMode::null;
  spec.stdout_mode = StdioMode::pipe;
  spec.stderr_mode = StdioMode::pipe;
  auto started = desktop.start_child(spec);
  if (!started) return fail(fmt::format("Failed to run command: {}", started.error()));
  ChildProcess& child = **started;

  // One thread per output so that neither pipe fills up while the other is
  // read; the standard-output thread also waits for the exit.
  std::mutex mutex;
  std::condition_variable_any changed;
  int open_streams = 2;
  CommandRun run;
  std::optional<std::string> problem;
  const auto drain = [&](bool error_stream) {
    const std::size_t keep = kept_bytes(error_stream ? kCommandStderrLimit : kCommandStdoutLimit);
    std::string kept;
    std::optional<std::string> failed;
    while (true) {
      auto piece = error_stream ? child.read_stderr() : child.read_stdout();
      if (!piece) {
        failed = std::move(piece.error());
        break;
      }
      if (piece->empty()) break;
      if (kept.size() < keep) kept.append(*piece, 0, keep - kept.size());
    }
    std::optional<int> exit_code;
    if (!error_stream && !failed) {
      auto waited = child.wait();
      if (waited) {
        exit_code = *waited;
      } else {
        failed = std::move(waited.error());
      }
    }
    std::lock_guard guard(mutex);
    (error_stream ? run.stderr_bytes : run.stdout_bytes) = std::move(kept);
    if (exit_code) run.exit_code = *exit_code;
    if (failed && !problem) problem = std::move(failed);
    --open_streams;
    changed.notify_all();
  };

  WaitStatus status = WaitStatus::ready;
  {
    std::jthread out_reader(drain, false);
    std::jthread err_reader(drain, true);
    {
      std::unique_lock lock(mutex);
      status = clock.wait_until(lock, changed, clock.deadline_after(limit), {}, [&] { return open_streams == 0; });
    }
    // Ending the child's process group closes the pipes' writing ends, so
    // both readers come to their ends.
    if (status != WaitStatus::ready) (void)child.terminate_tree(kCommandStopGrace);
  }
  if (status != WaitStatus::ready) {
    return fail(fmt::format("Command did not finish within {} s and was stopped", limit.count()));
  }
  if (problem) return fail(fmt::format("Failed to run command: {}", *problem));
  return run;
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

  const auto work = [&] { return run_command_blocking(env.desktop, env.clock, *program, arguments, working_dir, limit); };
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
