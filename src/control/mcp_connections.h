#pragma once
// The assistant's side of the relayed screen-tools connection of a local
// coding agent. The agent's `--screen-tools` relay child connects to the run's
// loopback listener, sends the run access token as its first line and then
// carries the agent's MCP messages, one JSON text per line. `serve_mcp_lines`
// takes connections in through a request intake (a connection that has sent
// nothing holds no place, so silent ones never keep the relay out), admits
// the first whose token line is right, and serves it: each line goes to
// `handle_mcp_request` and each reply comes back as one compact JSON line;
// a line that cannot be answered under an id of its own (broken JSON, a
// batch, an invalid message without an id) gets an error with id null.
// A run serves exactly one relayed connection; once it is admitted the
// listener and every other connection are closed.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "control/mcp_server.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"

namespace nimbrel {

// Bounds on a connection that has not yet proved itself.
inline constexpr std::size_t kTokenLineBytes = 200;  // line feed included
// Connections whose token line is being read at once.
inline constexpr std::size_t kRelayChecks = 32;

struct RelayLimits {
  // Time for the token line, counted from the connection's accepting.
  std::chrono::milliseconds token_line_time{5000};
};

// The run's screen-tools serving task for a local agent. A connection is
// admitted when its first line (at most 200 bytes, within the time limit,
// valid UTF-8) with trailing white space removed is exactly `token`; any
// other is closed without a word. Blocks until the served connection ends
// (end of stream, a line that is not UTF-8, a write error), the listener
// fails, or `stop` fires; then the listener and the served connection are
// closed. A stop during a tool call closes the connection at once and drops
// the call's answer; the call itself returns when the engine does.
void serve_mcp_lines(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                     RelayLimits limits = {});

}  // namespace nimbrel
