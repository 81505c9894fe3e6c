#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the program's own loopback pages and
// endpoints. It parses the request head and a Content-Length body within
// limits and hands the raw method, target and headers to the handler, which
// writes its reply bytes itself, so status line, headers and body are exactly
// what the caller chose. Chunked request bodies are not taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"

namespace nimbrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;   // as sent, case kept
  std::string target;   // as sent, not decoded
  std::string version;  // e.g. "HTTP/1.1"
  HeaderList headers;   // names as sent, values without surrounding blanks, in order
  std::string body;
  std::string head;  // the raw head bytes, request line to blank line

  // The last header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ServerLimits {
  std::size_t max_head_bytes = 16384;
  std::size_t max_body_bytes = 1 << 20;
  std::chrono::milliseconds head_timeout{10'000};  // for the whole head
  std::chrono::milliseconds body_timeout{30'000};
  std::size_t max_connections = 16;  // 0: no bound
  bool keep_alive = false;           // read further requests on a connection
};

// Why no request was read: the connection is to be closed unanswered (end of
// stream or a late head or body before the request was whole), or answered
// with a status first: 400 for a request line that is not three words, a
// header line that is no field line (see HeaderReader), a bad Content-Length,
// or a Transfer-Encoding that does not end in chunked or stands beside a
// Content-Length; 413 for a body over the limit; 431 for a head over it; 501
// for a chunked body. Blank lines ahead of the request line are passed over.
enum class RequestFault { close, bad_head, too_large, head_too_large, not_implemented };

// The whole reply for a fault that is answered: the status, no body, the
// connection closed. Empty for `close`.
std::string_view request_fault_response(RequestFault fault);

// Reads one request from the stream, or says why none was.
std::expected<ServerRequest, RequestFault> read_server_request(TcpStream& stream, const ServerLimits& limits);

// The reply bytes: "HTTP/1.1 <status_text>", each header as "name: value",
// CR LF endings, a blank line, then the body. Nothing is added.
std::string http_response(std::string_view status_text, const HeaderList& headers, std::string_view body);

class LoopbackServer {
 public:
  // Writes the reply through `stream`; returns whether the connection may
  // serve another request (only with keep_alive).
  using Handler = std::function<bool(const ServerRequest&, TcpStream& stream, std::stop_token)>;

  // Binds 127.0.0.1 on `port` (0: the system chooses). The error is the system's text.
  static Result<std::unique_ptr<LoopbackServer>> start(std::uint16_t port, ServerLimits limits, Handler handler);
  // Same over a listener the caller bound.
  static std::unique_ptr<LoopbackServer> start(TcpListener listener, ServerLimits limits, Handler handler);

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Stops accepting, ends every connection and waits for the handlers.
  void stop() { server_->stop(); }

 private:
  std::unique_ptr<TcpConnectionServer> server_;
};

}  // namespace nimbrel
