#pragma once
// Installing an agent's missing programs (`agent_install`): Nimbrel installs
// nothing itself; it opens a terminal window that runs the npm install
// commands one after the other, so the user watches the installation,
// answers its questions and closes the window. The window is not watched;
// a later status check tells how it went.
//
// The console runner here also serves the sign-ins that run in a window.
#include <string>
#include <string_view>

#include "agents/agent_status.h"
#include "agents/agent_table.h"
#include "base/result.h"

namespace nimbrel {

// The shell that runs a console's command line.
inline constexpr std::string_view kConsoleShell = "/bin/sh";

// `text` as one word for the console's shell: in single quotes, each single
// quote inside written '\'', so nothing in it is expanded or split.
std::string quote_for_console(std::string_view text);

// Opens a terminal window in which the shell runs `command_line` and then
// stays open as the user's own shell ($SHELL, else /bin/sh), in the user's
// home folder. Returns once the window has started; it is never waited for
// and outlives Nimbrel. Fails with "The window could not open: {}".
Result<void> open_console_window(const AgentSystem& system, std::string_view command_line);

// A child in a terminal window of its own, in the home folder, with the
// terminal for its standard streams.
ChildSpec console_child(const AgentSystem& system, std::string program, std::vector<std::string> args);

// The install commands of the missing programs that Nimbrel can run, joined
// with " && ", or "There is nothing Nimbrel can install here.".
Result<std::string> install_command_line(const AgentSystem& system, AgentKind kind);

// The command's body after the window guard and the id: the console with
// `install_command_line`. Remote Hermes settings play no part.
Result<void> install_agent(const AgentSystem& system, AgentKind kind);

// The command: only the "settings" window may call it ("Only Settings can do
// this."), then the id must be an agent's ("That is not an agent.").
Result<void> agent_install(const AgentSystem& system, std::string_view window_label, std::string_view agent);

}  // namespace nimbrel
