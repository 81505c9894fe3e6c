#include "agents/agent_sign_in.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "agents/agent_install.h"
#include "agents/children.h"
#include "agents/remote.h"
#include "core/guards.h"

namespace nimbrel {

namespace {

struct LoginProgram {
  std::optional<std::string> path;
  std::string_view args;  // one text; split at blanks for the hidden way
};

LoginProgram login_program(AgentKind kind, const FolderLookup& folders) {
  switch (kind) {
    case AgentKind::claude: return {find_agent_executable("claude", folders), "auth login"};
    case AgentKind::codex: return {find_codex_program(folders), "login"};
    case AgentKind::antigravity: return {find_agent_executable("agy", folders), "acp --login"};
    case AgentKind::hermes: return {find_agent_executable("hermes", folders), "acp --setup"};
  }
  return {std::nullopt, ""};
}

std::vector<std::string> split_at_blanks(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const auto blank = text.find(' ');
    parts.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return parts;
}

Result<void> remote_sign_in(const AgentSystem& system, const RemoteHermes& remote) {
  if (auto valid = validate_remote_target(remote, system.folders); !valid) return fail(valid.error());
  if (!is_host_known(system.ssh(), remote)) return fail("Confirm the server's identity first.");
  auto args = ssh_base_args(remote, system.folders, true);
  if (!args) return fail(args.error());
  args->push_back(remote_setup_line(remote.command));
  auto ssh = find_ssh_exe("ssh", system.folders);
  if (!ssh) return fail(ssh.error());
  return run_in_new_console(system, *ssh, *args);
}

// The hidden way: the login program without a window, given up when a later
// sign-in replaces its stop signal, or after 300 s.
Result<void> hidden_sign_in(const AgentSystem& system, const SignInEnv& env, AgentKind kind,
                            const std::string& program, std::string_view login_args) {
  const std::string_view name = agent_display_name(kind);
  ChildSpec spec = piped_child(program, split_at_blanks(login_args), system.home());
  // Input stays open and silent; what the program prints is not read.
  spec.stdin_mode = StdioMode::pipe;
  spec.stdout_mode = StdioMode::null;
  spec.stderr_mode = StdioMode::null;
  // Given up, it ends with all it started, also what runs in a session of
  // its own (a page opener, a pseudo-terminal's program).
  spec.reach = TreeReach::descendants;
  if (kind == AgentKind::claude) {
    auto self = env.own_executable();
    if (!self) return fail(fmt::format("The browser could not be set up: {}", self.error()));
    spec.env.insert_or_assign("BROWSER", std::optional<std::string>(*self));
    spec.env.insert_or_assign("NIMBREL_OPENS_PAGES", std::optional<std::string>("1"));
  }

  auto [stop_sender, stop_receiver] = make_oneshot<bool>();
  env.slot->replace(std::move(stop_sender));
  auto started = system.start(spec);
  if (!started) return fail(fmt::format("{} could not be started: {}", name, started.error()));
  std::shared_ptr<ChildProcess> child = std::move(*started);

  struct Wait {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool stopped = false;
    std::optional<Result<int>> exit;
  };
  auto wait = std::make_shared<Wait>();
  std::jthread exit_waiter([child, wait] {
    auto code = child->wait();
    std::lock_guard lock(wait->mutex);
    wait->exit = std::move(code);
    wait->cv.notify_all();
  });
  std::jthread stop_waiter([wait, receiver = std::move(stop_receiver)](std::stop_token token) mutable {
    // Nothing is ever sent: the sender's drop is the signal.
    auto signal = receiver.recv(token);
    if (!signal && token.stop_requested()) return;
    std::lock_guard lock(wait->mutex);
    wait->stopped = true;
    wait->cv.notify_all();
  });

  std::unique_lock lock(wait->mutex);
  system.clock->wait_for(lock, wait->cv, kSignInLimit, {}, [&] { return wait->stopped || wait->exit; });
  const bool stopped = wait->stopped;
  const bool ended = wait->exit.has_value();
  lock.unlock();
  stop_waiter.request_stop();
  stop_waiter.join();

  if (ended && !stopped) {
    exit_waiter.join();
    const Result<int>& code = *wait->exit;
    if (code && *code == 0) return {};
    return fail(fmt::format("{} did not finish signing in. Try again, or use a terminal.", name));
  }
  // Replaced by a later sign-in, or out of time: the program must not linger.
  if (!ended) (void)child->kill_tree();
  exit_waiter.join();
  if (stopped) return {};
  return fail("The sign-in was not finished in time. Try again.");
}

}  // namespace

void SignInSlot::replace(OneshotSender<bool> stop) {
  OneshotSender<bool> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(stop_, std::move(stop));
  }
  // `previous` is dropped here, outside the lock, which wakes its sign-in.
}

void SignInSlot::clear() { replace(OneshotSender<bool>()); }

SignInSlot& sign_in_slot() {
  static SignInSlot slot;
  return slot;
}

Result<void> run_in_new_console(const AgentSystem& system, const std::string& program,
                                const std::vector<std::string>& args) {
  auto started = system.start(console_child(system, program, args));
  if (!started) return fail(fmt::format("The window could not open: {}", started.error()));
  return {};
}

std::string remote_setup_line(std::string_view command) {
  return fmt::format("bash -lc '{} acp --setup; echo; read -r -p \"Press Enter to close\"'", command);
}

Result<void> agent_sign_in(const AgentSystem& system, std::string_view window_label, std::string_view agent,
                           const AppConfig& config, std::optional<bool> terminal, const SignInEnv& env) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto kind = parse_agent_id(agent);
  if (!kind) return fail(kind.error());
  if (*kind == AgentKind::hermes && config.hermes_remote) return remote_sign_in(system, config.remote);

  const LoginProgram login = login_program(*kind, system.folders);
  if (!login.path) return fail(fmt::format("{} is not installed yet.", agent_display_name(*kind)));
  const bool console = terminal.value_or(false) || *kind == AgentKind::antigravity || *kind == AgentKind::hermes;
  if (!console) return hidden_sign_in(system, env, *kind, *login.path, login.args);

  env.slot->clear();
  // The path is quoted for the shell: a folder name must never become shell syntax.
  return open_console_window(system, fmt::format("{} {}", quote_for_console(*login.path), login.args));
}

}  // namespace nimbrel
