#include "net/loopback_server.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "net/header_line.h"

namespace nimbrel {

namespace {

std::optional<std::size_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) found = value;
  }
  return found;
}

std::expected<ServerRequest, RequestFault> read_server_request(TcpStream& stream, const ServerLimits& limits) {
  const auto closed = std::unexpected(RequestFault::close);
  const Deadline head_deadline = deadline_after(limits.head_timeout);
  ServerRequest request;
  std::size_t budget = limits.max_head_bytes;
  bool first = true;
  HeaderReader headers;
  for (;;) {
    if (budget == 0) return closed;
    ReadResult line = stream.read_line(budget, head_deadline);
    if (line.status != IoStatus::ok || !line.data.ends_with('\n')) return closed;
    budget -= line.data.size();
    request.head += line.data;
    std::string_view text(line.data);
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (first) {
      // request line: method SP target SP version
      const std::size_t a = text.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
      if (b == std::string_view::npos || a == 0) return closed;
      request.method = text.substr(0, a);
      request.target = text.substr(a + 1, b - a - 1);
      request.version = text.substr(b + 1);
      first = false;
      continue;
    }
    if (text.empty()) break;
    const HeaderLine field = headers.next(text);
    if (field.kind == HeaderLine::Kind::blank_in_name) return std::unexpected(RequestFault::bad_head);
    if (field.kind != HeaderLine::Kind::field) return closed;
    request.headers.emplace_back(std::string(field.name), std::string(field.value));
  }
  if (request.header("transfer-encoding")) return closed;
  std::size_t length = 0;
  if (auto text = request.header("content-length")) {
    auto parsed = parse_length(*text);
    if (!parsed || *parsed > limits.max_body_bytes) return closed;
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
  server->server_ = TcpConnectionServer::start(
      std::move(listener), limits.max_connections,
      [limits, handler = std::move(handler)](TcpStream& stream, std::stop_token stop) {
        for (;;) {
          auto request = read_server_request(stream, limits);
          if (!request) {
            if (request.error() == RequestFault::bad_head) {
              (void)stream.write_all(kBadHeadResponse);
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
