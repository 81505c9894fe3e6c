#pragma once
// The assistant's side of the relayed screen-tools connection of a local
// coding agent. The agent's `--screen-tools` relay child connects to the run's
// loopback listener, sends the run access token as its first line and then
// carries the agent's MCP messages, one JSON text per line. `serve_mcp_lines`
// accepts connections, lets `serve_relay_connection` admit each by its token
// line, and serves the first one admitted: each line goes to
// `handle_mcp_request` and each reply comes back as one compact JSON line;
// a line that cannot be answered under an id of its own (broken JSON, a
// batch, an invalid message without an id) gets an error with id null.
// A run serves exactly one relayed connection; once it is admitted the
// listener is closed.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "control/mcp_server.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"
#include "runtime/channel.h"

namespace nimbrel {

// Bounds on a connection that has not yet proved itself.
inline constexpr std::size_t kTokenLineBytes = 200;  // line feed included
// Connections waiting for their token line at once; a newcomer, or the
// process running out of file descriptors, closes the one waiting longest.
inline constexpr std::size_t kRelayChecks = 32;

struct RelayLimits {
  // Time for the token line, counted from the start of the check.
  std::chrono::milliseconds token_line_time{5000};
};

// An admitted connection, with whatever its buffer already holds past the
// token line.
using RelayHandOver = ChannelSender<TcpStream>;

// The run's screen-tools serving task for a local agent. Blocks until the
// served connection ends (end of stream, a line that is not UTF-8, a write
// error), the listener fails, or `stop` fires; then the listener, the served
// connection and any admitted connection still waiting are closed. A stop
// during a tool call closes the connection at once and drops the call's
// answer; the call itself returns when the engine does.
void serve_mcp_lines(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                     RelayLimits limits = {});

// Admits `connection` when its first line (at most 200 bytes, within the time
// limit, valid UTF-8) with trailing white space removed is exactly `token`,
// and then hands it over, waiting while the hand-over is full. Otherwise, or
// when the hand-over is closed or `stop` fires first, the connection is
// closed without a word.
void serve_relay_connection(TcpStream connection, std::string token, RelayHandOver hand_over, std::stop_token stop,
                            RelayLimits limits = {});

}  // namespace nimbrel
