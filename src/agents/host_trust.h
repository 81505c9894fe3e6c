#pragma once
// Trust decisions about the remote Hermes host, kept in the program's own
// `known_hosts`: saving a server's host keys once the user has confirmed their
// fingerprints, and forgetting a server again.
//
// The keys saved are those of a fresh scan, and only when its fingerprints are
// exactly the ones the user confirmed; a key is never taken on faith. Every
// edit of `known_hosts` (removal, read, rewrite) runs under one process-wide
// lock, and the file is replaced atomically, so edits made at the same time
// never lose each other's lines.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/remote.h"
#include "base/result.h"
#include "settings/remote_hermes.h"

namespace nimbrel {

// True when `confirmed` holds exactly the entries of `scanned` (which is
// sorted), in any order: same count, byte for byte, duplicates counting.
bool fingerprints_confirmed(std::vector<std::string> confirmed, const std::vector<std::string>& scanned);

// Scans `remote` afresh and, when its fingerprints are the confirmed ones,
// replaces the lines stored under the server's name with the scanned key
// lines. Only the "settings" window may call it. When the old lines cannot be
// removed (ssh-keygen cannot run or fails), or `known_hosts` exists but cannot
// be read, the file is left as it was and the trust fails.
Result<void> hermes_trust(const SshContext& ssh, std::string_view window_label, const RemoteHermes& remote,
                          const std::vector<std::string>& fingerprints);

// Stops the running agent session (`stop_agent_session` must return once it
// has ended), then removes the server's lines from `known_hosts` and the
// backup copy that ssh-keygen leaves beside it. A host that fails the host
// test of the other remote commands, or no `known_hosts`, runs no tool. Only
// the "settings" window may call it.
Result<void> hermes_forget(const SshContext& ssh, std::string_view window_label, const RemoteHermes& remote,
                           const std::function<void()>& stop_agent_session);

}  // namespace nimbrel
