/*
 * Reads HTTP/1.1 requests off a loopback connection and passes them to a handler that writes the
 * reply bytes itself. Each connection runs a loop: parse the head line by line against a shrinking
 * byte budget, settle the body length from the headers, read the body, then call the handler. A
 * parse fault ends the loop, after a fixed reply unless the fault is `close`. Since the body is
 * consumed before the handler runs, the next pass starts at the following request.
 */
#include "net/loopback_server.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "net/header_line.h"

namespace nimbrel {

namespace {

// The whole text must be digits: from_chars takes no sign or leading blank for an unsigned type,
// "12a" stops short of the end, and a number too big for size_t reports an error.
std::optional<std::size_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Scans to the end without stopping at a match, so a later duplicate wins. The view points into
// `headers` and must not outlive the request.
std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) found = value;
  }
  return found;
}

std::string_view request_fault_response(RequestFault fault) {
  switch (fault) {
    case RequestFault::close: return {};
    case RequestFault::bad_head: return kBadHeadResponse;
    case RequestFault::too_large:
      return "HTTP/1.1 413 Content Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    case RequestFault::head_too_large:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    case RequestFault::not_implemented:
      return "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }
  return {};
}

std::expected<ServerRequest, RequestFault> read_server_request(TcpStream& stream, const ServerLimits& limits) {
  const auto closed = std::unexpected(RequestFault::close);
  const auto refused = std::unexpected(RequestFault::bad_head);
  const Deadline head_deadline = deadline_after(limits.head_timeout);
  ServerRequest request;
  std::size_t budget = limits.max_head_bytes;
  bool first = true;
  HeaderReader headers;
  for (;;) {
    // A head of exactly max_head_bytes still passes, because its blank line leaves the loop before
    // this check.
    if (budget == 0) return std::unexpected(RequestFault::head_too_large);
    ReadResult line = stream.read_line(budget, head_deadline);
    if (line.status != IoStatus::ok) return closed;
    if (!line.data.ends_with('\n')) {
      // A line as long as what is left of the head is over the limit;
      // anything shorter ended with the stream.
      return line.data.size() == budget ? std::unexpected(RequestFault::head_too_large) : closed;
    }
    // Counted before blank leading lines are skipped, so a peer sending nothing but those runs out
    // of budget too.
    budget -= line.data.size();
    std::string_view text(line.data);
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (first) {
      if (text.empty() && request.head.empty()) continue;  // a blank line ahead of the request line
      request.head += line.data;
      // request line: method SP target SP version
      const std::size_t a = text.find(' ');
      // For "GET /a HTTP/1.1", a is 3 and b is 6, so the target is the 2 bytes from offset 4. With
      // no first blank, b becomes npos as well and one test covers both.
      const std::size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
      if (b == std::string_view::npos || a == 0) return refused;
      request.method = text.substr(0, a);
      request.target = text.substr(a + 1, b - a - 1);
      request.version = text.substr(b + 1);
      first = false;
      continue;
    }
    request.head += line.data;
    if (text.empty()) break;
    const HeaderLine field = headers.next(text);
    if (field.kind != HeaderLine::Kind::field) return refused;
    request.headers.emplace_back(std::string(field.name), std::string(field.value));
  }
  // Checked ahead of Content-Length, since the two together leave the body's end ambiguous: "gzip,
  // chunked" alone gives 501, but 400 beside a Content-Length.
  if (auto coding = request.header("transfer-encoding")) {
    const std::size_t comma = coding->rfind(',');
    const std::string_view last = trim(comma == std::string_view::npos ? *coding : coding->substr(comma + 1));
    const bool chunked = ascii_iequal(last, "chunked") && !request.header("content-length");
    return std::unexpected(chunked ? RequestFault::not_implemented : RequestFault::bad_head);
  }
  std::size_t length = 0;
  if (auto text = request.header("content-length")) {
    auto parsed = parse_length(*text);
    if (!parsed) return refused;
    // Refused on the declared length, before any body byte is read.
    if (*parsed > limits.max_body_bytes) return std::unexpected(RequestFault::too_large);
    length = *parsed;
  }
  if (length > 0) {
    ReadResult body = stream.read_exact(length, deadline_after(limits.body_timeout));
    if (body.status != IoStatus::ok) return closed;
    request.body = std::move(body.data);
  }
  return request;
}

std::string http_response(std::string_view status_text, const HeaderList& headers, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status_text);
  for (const auto& [name, value] : headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  out += "\r\n";
  out += body;
  return out;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(std::uint16_t port, ServerLimits limits,
                                                              Handler handler) {
  auto listener = TcpListener::bind_loopback(port);
  if (!listener) return fail(listener.error());
  return start(std::move(*listener), limits, std::move(handler));
}

std::unique_ptr<LoopbackServer> LoopbackServer::start(TcpListener listener, ServerLimits limits, Handler handler) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  // The lambda owns copies of the limits and the handler, as connections are served after this
  // call has returned.
  server->server_ = TcpConnectionServer::start(
      std::move(listener), limits.max_connections,
      [limits, handler = std::move(handler)](TcpStream& stream, std::stop_token stop) {
        for (;;) {
          auto request = read_server_request(stream, limits);
          if (!request) {
            if (const auto response = request_fault_response(request.error()); !response.empty()) {
              (void)stream.write_all(response);
              // Closing a socket with input still unread can make TCP send a reset that destroys
              // the reply before the peer reads it, so only the write side ends first.
              stream.shutdown_write();
              stream.drain();
            }
            return;
          }
          const bool again = handler(*request, stream, stop);
          if (!again || !limits.keep_alive || stop.stop_requested()) return;
        }
      });
  return server;
}

std::string LoopbackServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

}  // namespace nimbrel
