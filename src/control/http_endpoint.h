#pragma once
// The screen-tools endpoint for a coding agent on the user's remote host: a
// small HTTP/1.1 server behind the run's loopback listener, which the agent
// reaches through an SSH reverse forward. Each connection reads requests one
// after the other; a POST that carries "Bearer " and the run access token in
// its last `Authorization` header has its body handed to `handle_mcp_request`
// and gets the reply back as a plain JSON body. No event streams, no chunked
// bodies, no headers of the protocol's own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "control/mcp_server.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"
#include "runtime/fifo_mutex.h"

namespace nimbrel {

inline constexpr std::size_t kMcpHttpConnections = 16;
inline constexpr std::size_t kMcpHttpHeadBytes = 16384;  // request line and headers, per request
inline constexpr std::size_t kMcpHttpBodyBytes = 1048576;

struct McpHttpLimits {
  std::chrono::milliseconds header_line_time{30'000};  // counted anew for every header line
  std::chrono::milliseconds body_time{30'000};
};

struct McpHttpRequest {
  std::string method;       // the request line's first word, as sent
  bool authorized = false;  // the last Authorization header was "Bearer " + the token
  std::string body;         // read only when authorized
};

// One request from `reader`; none when the connection is to be closed without
// a response: end of stream, a blank request line, a head over 16384 bytes, a
// late or colon-less header line, a Transfer-Encoding header, a bad or too
// large Content-Length, a late or short body. The request line has no time
// limit.
std::optional<McpHttpRequest> read_http_request(TcpStream& reader, std::string_view token,
                                             const McpHttpLimits& limits = {});

// Serves the requests of one connection until it is to be closed, a 401 has
// been sent, a write fails or `stop` fires. `request_lock` lets one MCP
// message of the run be handled at a time, across all connections.
void serve_mcp_http(TcpStream& connection, std::string_view token, const ScreenToolEngine& engine,
                    FifoMutex& request_lock, std::stop_token stop, const McpHttpLimits& limits = {});

// The run's screen-tools serving task for a remote agent: accepts connections
// and serves each on its own thread, at most 16 at a time (a further one is
// closed at once, unanswered). Blocks until an accept error or `stop`; then
// every connection is closed and its thread joined (a tool call in progress
// is waited for, its answer dropped).
void accept_mcp_connections(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                            McpHttpLimits limits = {});

}  // namespace nimbrel
