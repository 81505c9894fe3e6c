#pragma once
// The connection test of the remote Hermes host: which user and key the
// server lets in, where the hermes program lies there, and the remote working
// folder "nimbrel-workspace" in that user's home folder. Nothing is stored;
// the answer is a completed copy of the record for the settings window.
//
// Every ssh run checks the host key strictly against the program's own
// `known_hosts`, so the server must have been trusted first. The remote
// command lines are fixed texts; nothing from the record goes into them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/remote.h"
#include "base/result.h"
#include "settings/remote_hermes.h"

namespace nimbrel {

// Prints the marker when the server lets the user in.
inline constexpr std::string_view kSignInTestLine = "echo nimbrel-ok";
inline constexpr std::string_view kSignInMarker = "nimbrel-ok";
// Prints "PATH" when the remote shell finds hermes on its search path, else
// the first of four usual places holding an executable hermes, else nothing.
inline constexpr std::string_view kHermesSearchScript =
    "if command -v hermes >/dev/null 2>&1; then echo PATH; else for p in \"$HOME/.local/bin/hermes\" "
    "\"$HOME/.hermes/bin/hermes\" /usr/local/bin/hermes /opt/hermes/bin/hermes; do if [ -x \"$p\" ]; then "
    "echo \"$p\"; break; fi; done; fi";
// Makes the workspace folder when missing and prints its absolute path.
inline constexpr std::string_view kWorkspaceLine =
    "mkdir -p ~/nimbrel-workspace && cd ~/nimbrel-workspace && pwd";

enum class HermesConnectionState { ready, no_key, no_hermes };

// "ready", "no_key", "no_hermes".
std::string_view connection_state_name(HermesConnectionState state);

struct HermesConnection {
  HermesConnectionState state = HermesConnectionState::no_key;
  RemoteHermes remote;
};

// {"state", "remote"}, in this order.
nlohmann::ordered_json hermes_connection_to_json(const HermesConnection& connection);

// The local account name: USERNAME, else USER (each only when valid UTF-8),
// else an empty text.
std::string local_account_name();

// Tries every user of `candidate_ssh_users(remote.user, local_account)` with
// the record's key (when a file is there) and then ssh's own keys, one ssh
// run at a time; a refusal moves on to the next pair, any other failure ends
// the test with its sentence. Only the "settings" window may call it.
Result<HermesConnection> hermes_connect(const SshContext& ssh, std::string_view window_label,
                                        const RemoteHermes& remote, std::string_view local_account);

// Creates the remote workspace when missing and answers its absolute path.
Result<std::string> ensure_workspace(const SshContext& ssh, const RemoteHermes& remote);

// `ensure_workspace` of the record as it is, for the "settings" window only.
Result<std::string> hermes_workspace(const SshContext& ssh, std::string_view window_label,
                                     const RemoteHermes& remote);

}  // namespace nimbrel
