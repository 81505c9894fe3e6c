#pragma once
// The screen-tools endpoint for a coding agent on the user's remote host: a
// small HTTP/1.1 server behind the run's loopback listener, which the agent
// reaches through an SSH reverse forward. Each connection reads requests one
// after the other; a POST that carries "Bearer " and the run access token in
// its last `Authorization` header has its body handed to `handle_mcp_request`
// and gets the reply back as a plain JSON body. A request from a web page
// (an Origin or Host that is not a loopback name) is refused with 403 before
// the token is looked at; a batch (a JSON array) gets 400 with one JSON-RPC
// error. A body that is not JSON gets 400 with the error -32700, a message
// that is no request, notification or response and has no usable id gets 400
// with the error -32600 and id null; one with an id gets its error under that
// id. A body sent as another type than application/json gets 415 with the
// error -32600 and id null. A request the HTTP rules do not let through is
// refused, and its connection ended, before anything else is looked at.
// No event streams, no chunked bodies, no headers of the protocol's own.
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
  // For one whole request, from the moment the connection waits for it.
  std::chrono::milliseconds request_time{30'000};
};

struct McpHttpRequest {
  std::string method;       // the request line's first word, as sent
  bool foreign = false;     // the last Origin or Host header names no loopback host
  bool authorized = false;  // the last Authorization header was "Bearer " + the token
  bool json = true;         // no Content-Type, or application/json
  std::string body;         // read only when authorized and not foreign
};

inline constexpr std::string_view kMessageTooLargeText = "The message is larger than 1 MiB.";
inline constexpr std::string_view kNotJsonContentText = "Messages are taken as application/json only.";

// Whether an Origin ("scheme://host[:port]") or a Host ("host[:port]") header
// names a loopback host: 127.0.0.1, [::1] or localhost (any case), any port.
bool loopback_origin(std::string_view origin);
bool loopback_host(std::string_view host);

// The first request at the start of `bytes`: whole (with its length), more
// bytes needed, closed without a word (the peer closed, `ended`, having sent
// nothing but blank lines), or refused with `status` once `length` bytes are
// read, the connection then ended:
//   400  a request line that is not "method target HTTP/x.y", a header line
//        that is no field line (see HeaderReader) or not UTF-8, a bad
//        Content-Length, a Transfer-Encoding beside a Content-Length or not
//        ending in chunked, or the peer closing before the request is whole;
//   413  an authorized body over 1 MiB (with a JSON-RPC error, id null);
//   431  a head over 16384 bytes;
//   501  a chunked body;
//   505  an HTTP version other than 1.x.
// Blank lines ahead of the request line are passed over. A foreign or
// unauthorized request ends with its head; its body is not read.
struct FramedRequest {
  enum class Kind { more, close, whole, refused };
  Kind kind = Kind::more;
  McpHttpRequest request;
  std::size_t length = 0;
  std::string_view status;  // refused: "400 Bad Request", ...
};
FramedRequest frame_http_request(std::string_view bytes, bool ended, std::string_view token);

// The run's screen-tools serving task for a remote agent. Connections are
// taken in and read by a request intake on this thread: at most 16 being read
// or answered at once (a connection that has sent nothing takes no place; a
// request that has come waits for one), each given `request_time` for every
// request. Refusals are answered on this thread (what the socket of a peer
// slow to read does not take at once, on a thread of its own); each MCP
// message runs on a thread of its own, one at a time across the run (a FIFO
// request lock). Blocks until an accept
// error or `stop`; then every connection is closed and its thread joined (a
// tool call in progress is waited for, its answer dropped).
void accept_mcp_connections(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                            McpHttpLimits limits = {});

}  // namespace nimbrel
