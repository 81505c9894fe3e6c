#include "agents/agent_install.h"

#include <fmt/core.h>

#include "agents/children.h"
#include "core/guards.h"

namespace nimbrel {

namespace {

// Like a console told to stay open, the window keeps a shell once the line
// has run, whether it succeeded or not. A line of its own, so nothing at the
// end of the command line can swallow it.
constexpr std::string_view kStayOpen = "\nexec \"${SHELL:-/bin/sh}\"";

}  // namespace

std::string quote_for_console(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

ChildSpec console_child(const AgentSystem& system, std::string program, std::vector<std::string> args) {
  ChildSpec child;
  child.program = std::move(program);
  child.args = std::move(args);
  child.visible_console = true;
  child.stdin_mode = StdioMode::inherit;
  child.stdout_mode = StdioMode::inherit;
  child.stderr_mode = StdioMode::inherit;
  child.env.insert_or_assign(std::string(kNoCwdInExePath), std::optional<std::string>("1"));
  if (auto home = system.home()) child.working_dir = *home;
  return child;
}

Result<void> open_console_window(const AgentSystem& system, std::string_view command_line) {
  auto started =
      system.start(console_child(system, std::string(kConsoleShell), {"-c", fmt::format("{}{}", command_line, kStayOpen)}));
  if (!started) return fail(fmt::format("The window could not open: {}", started.error()));
  // The handle is let go at once: the window belongs to the user now.
  return {};
}

Result<std::string> install_command_line(const AgentSystem& system, AgentKind kind) {
  const auto missing = missing_agent_programs(agent_programs(kind), system.folders);
  const AgentStatus status = not_installed_status(kind, missing, system.folders);
  std::string line;
  for (const InstallStep& step : status.install) {
    if (!step.runnable) continue;
    if (!line.empty()) line += " && ";
    line += step.command;
  }
  if (line.empty()) return fail("There is nothing Nimbrel can install here.");
  return line;
}

Result<void> install_agent(const AgentSystem& system, AgentKind kind) {
  auto line = install_command_line(system, kind);
  if (!line) return fail(line.error());
  return open_console_window(system, *line);
}

Result<void> agent_install(const AgentSystem& system, std::string_view window_label, std::string_view agent) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto kind = parse_agent_id(agent);
  if (!kind) return fail(kind.error());
  return install_agent(system, *kind);
}

}  // namespace nimbrel
