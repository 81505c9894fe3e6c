#pragma once
// Signing in to a coding agent (`agent_sign_in`). The agent's own program
// does the sign-in; Nimbrel only starts it the right way and reads nothing
// it prints:
//   hidden   Claude Code and Codex unless a terminal is asked for: the login
//            program runs without a window and the command waits (at most
//            300 s) for its end. Claude Code's login opens its page through
//            this program's page-opener mode (BROWSER + NIMBREL_OPENS_PAGES).
//   console  Antigravity, local Hermes, and the others with a terminal: the
//            login runs in a terminal window; the command answers once the
//            window is open.
//   remote   Hermes on the user's server: ssh in a window of its own runs the
//            Hermes setup there.
// At most one hidden sign-in is live: a later hidden or console sign-in ends
// it through the process-wide `sign_in_slot`, and it answers null.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_status.h"
#include "base/process.h"
#include "base/result.h"
#include "runtime/oneshot.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::chrono::seconds kSignInLimit{300};

// Holds the stop signal of the hidden sign-in in progress. Replacing or
// emptying it drops the sender it held, which wakes that sign-in. The lock is
// held only for the swap.
class SignInSlot {
 public:
  void replace(OneshotSender<bool> stop);
  void clear();

 private:
  std::mutex mutex_;
  OneshotSender<bool> stop_;
};

// The one slot of the process.
SignInSlot& sign_in_slot();

// What a sign-in needs besides the system.
struct SignInEnv {
  SignInSlot* slot = &sign_in_slot();
  std::function<Result<std::string>()> own_executable = own_executable_path;
};

// Starts `program` with `args` itself (no shell) in a terminal window of its
// own, which closes when the program ends; not waited for. Fails with "The
// window could not open: {}".
Result<void> run_in_new_console(const AgentSystem& system, const std::string& program,
                                const std::vector<std::string>& args);

// The remote shell line of the Hermes setup on the server, for a `command`
// that passed `validate_remote_target`.
std::string remote_setup_line(std::string_view command);

// The command. `terminal` absent counts as false. Answers once the hidden
// login program has ended (or was replaced), or once the window is open.
Result<void> agent_sign_in(const AgentSystem& system, std::string_view window_label, std::string_view agent,
                           const AppConfig& config, std::optional<bool> terminal, const SignInEnv& env = {});

}  // namespace nimbrel
