#pragma once
// The shell-tool commands still running, each with what ends it, so that the
// program's exit ends them with it: every process of each command's session,
// as its time limit would.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace nimbrel {

class RunningCommands {
 public:
  // Registers a running command by what ends it: its ticket, never 0; none
  // once the program is ending (the caller then ends the command itself).
  std::optional<std::uint64_t> add(std::function<void()> end);
  // The command is over: forgets it. Returns only once an `end_all` that
  // reached it is done with it, so what `end` uses may go after this.
  void remove(std::uint64_t ticket);
  // Ends every command registered; later ones are refused by `add`.
  void end_all();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> ends_;
  std::uint64_t next_ = 1;
  bool ending_ = false;
};

}  // namespace nimbrel
