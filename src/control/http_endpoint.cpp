#include "control/http_endpoint.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <list>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "net/header_line.h"
#include "net/loopback_server.h"
#include "net/request_intake.h"

namespace nimbrel {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An optional leading "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string mcp_http_response(std::string_view status, std::string_view body, bool keep_alive) {
  HeaderList headers;
  // What a 401 and a 405 must name: the scheme to use, and the method taken.
  if (status.starts_with("401")) headers.emplace_back("www-authenticate", "Bearer");
  if (status.starts_with("405")) headers.emplace_back("allow", "POST");
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  headers.emplace_back("content-length", std::to_string(body.size()));
  headers.emplace_back("connection", keep_alive ? "keep-alive" : "close");
  return http_response(status, headers, body);
}

// The thread of one MCP message, from the request lock to its response.
struct CallTask {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

bool loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return false;
  }
  const std::string lower = ascii_lower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

bool loopback_origin(std::string_view origin) {
  const std::string lower = ascii_lower(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme)) return loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

FramedRequest frame_http_request(std::string_view bytes, bool ended, std::string_view token) {
  FramedRequest framed;
  McpHttpRequest& request = framed.request;
  // Refused with `status` once `length` bytes are read; the connection ends.
  const auto refuse = [&](std::string_view status, std::size_t length) {
    framed.kind = FramedRequest::Kind::refused;
    framed.status = status;
    framed.length = length;
    return framed;
  };
  // Still short: more is needed, unless the peer has closed its side, which
  // leaves part of a request unanswerable (nothing, or blank lines, is no
  // request and is closed without a word).
  bool started = false;
  const auto more = [&] {
    framed.kind = FramedRequest::Kind::more;
    if (!ended) return framed;
    if (!started) {
      framed.kind = FramedRequest::Kind::close;
      return framed;
    }
    return refuse("400 Bad Request", bytes.size());
  };
  std::uint64_t content_length = 0;
  bool has_length = false;
  std::optional<std::string_view> coding;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
  std::optional<std::string_view> content_type;
  std::size_t at = 0;
  HeaderReader headers;
  for (;;) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos || end >= kMcpHttpHeadBytes) {
      if (bytes.size() >= kMcpHttpHeadBytes) return refuse("431 Request Header Fields Too Large", bytes.size());
      started = started || bytes.find_first_not_of("\r\n", at) != std::string_view::npos;
      return more();
    }
    const std::string_view line = bytes.substr(at, end + 1 - at);
    at = end + 1;
    if (!started) {
      // Blank lines ahead of the request line are passed over.
      if (line == "\n" || line == "\r\n") continue;
      started = true;
      // method SP target SP HTTP/major.minor, nothing more.
      const std::string_view text = line.substr(0, line.size() - (line.ends_with("\r\n") ? 2 : 1));
      const std::size_t a = text.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
      if (a == 0 || b == std::string_view::npos || b == a + 1 || text.find(' ', b + 1) != std::string_view::npos ||
          !std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x20 || c == ' '; })) {
        return refuse("400 Bad Request", at);
      }
      const std::string_view version = text.substr(b + 1);
      if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
          !is_ascii_digit(version[5]) || !is_ascii_digit(version[7]) || !utf8_valid(text)) {
        return refuse("400 Bad Request", at);
      }
      if (version[5] != '1') return refuse("505 HTTP Version Not Supported", at);
      request.method = text.substr(0, a);
      continue;
    }
    const std::string_view text = trim_end(line);
    if (text.empty()) break;
    if (!utf8_valid(line)) return refuse("400 Bad Request", at);
    const HeaderLine field = headers.next(text);
    // A header line that is no field line is refused at once, before
    // anything else is looked at; what follows of the head is drained.
    if (field.kind != HeaderLine::Kind::field) return refuse("400 Bad Request", at);
    const std::string name = ascii_lower(field.name);
    const std::string_view value = trim(field.value);
    if (name == "authorization") {
      authorization = value;
    } else if (name == "content-length") {
      const auto parsed = parse_content_length(value);
      if (!parsed) return refuse("400 Bad Request", at);
      content_length = *parsed;
      has_length = true;
    } else if (name == "transfer-encoding") {
      coding = value;
    } else if (name == "origin") {
      origin = value;
    } else if (name == "host") {
      host = value;
    } else if (name == "content-type") {
      content_type = value;
    }
  }
  framed.kind = FramedRequest::Kind::whole;
  framed.length = at;
  if (coding) {
    // No transfer coding is taken here; one that does not end in chunked
    // leaves the body's end unknown, as does one beside a Content-Length.
    const std::size_t comma = coding->rfind(',');
    const std::string last = ascii_lower(trim(comma == std::string_view::npos ? *coding : coding->substr(comma + 1)));
    return refuse(last == "chunked" && !has_length ? "501 Not Implemented" : "400 Bad Request", at);
  }

  // A web page that a browser sent here (DNS rebinding) carries its own
  // origin and host names; an agent sends no Origin and a loopback Host.
  request.foreign = (origin && !loopback_origin(*origin)) || (host && !loopback_host(*host));
  if (request.foreign) return framed;  // refused before the token is looked at; the body is not read
  constexpr std::string_view kScheme = "Bearer ";
  request.authorized = authorization && authorization->starts_with(kScheme) &&
                       run_token_matches(authorization->substr(kScheme.size()), token);
  if (!request.authorized) return framed;  // the body, if any, is not read
  if (content_length > kMcpHttpBodyBytes) return refuse("413 Content Too Large", at);
  if (bytes.size() - at < content_length) return more();
  request.json = !content_type || ascii_lower(trim(content_type->substr(0, content_type->find(';')))) ==
                                      "application/json";
  request.body = std::string(bytes.substr(at, static_cast<std::size_t>(content_length)));
  framed.length = at + static_cast<std::size_t>(content_length);
  return framed;
}

void accept_mcp_connections(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                            McpHttpLimits limits) {
  FifoMutex request_lock;
  std::list<CallTask> calls;  // touched only on this thread

  const RequestFramer framer = [&token](std::string_view bytes, bool ended) -> std::optional<std::size_t> {
    const FramedRequest framed = frame_http_request(bytes, ended, token);
    if (framed.kind == FramedRequest::Kind::close) return std::nullopt;
    return framed.kind == FramedRequest::Kind::more ? 0 : framed.length;
  };

  // A refusal goes out on this thread when the socket takes it at once; what
  // it does not take (a peer slow to read the answers to requests it sent
  // one after the other) on a thread of its own, which never waits for the
  // request lock. The connection is then given back, or drained.
  const auto answer_refusal = [&](IntakeLease lease, std::string response, bool keep_alive) {
    const std::size_t sent = lease.write_now(response);
    if (sent < response.size()) {
      response.erase(0, sent);
      std::erase_if(calls, [](const CallTask& task) { return task.finished->load(); });
      auto finished = std::make_shared<std::atomic<bool>>(false);
      calls.push_back(CallTask{
          std::jthread([lease = std::move(lease), response = std::move(response), keep_alive,
                        finished](std::stop_token write_stop) mutable {
            TcpStream& connection = lease.stream();
            connection.set_stop_token(write_stop);
            const bool written = connection.write_all(response).has_value();
            connection.set_stop_token({});
            if (written && keep_alive) {
              lease.resume();
            } else if (written) {
              lease.drain();
            }
            *finished = true;
          }),
          finished});
      return;
    }
    if (keep_alive) {
      lease.resume();
    } else {
      lease.drain();  // the rest of the request may still be on its way
    }
  };

  const RequestHandler handler = [&](IntakeLease lease, std::string bytes) {
    const FramedRequest framed = frame_http_request(bytes, true, token);
    const McpHttpRequest& request = framed.request;
    const bool keep_alive = request.authorized && !request.foreign;
    std::string_view status;
    std::string body;
    std::optional<nlohmann::json> message;
    if (framed.kind == FramedRequest::Kind::refused) {
      // A message too large is still a message: its sender learns why in
      // JSON-RPC terms too.
      const bool message = framed.status.starts_with("413");
      answer_refusal(std::move(lease),
                     mcp_http_response(
                         framed.status,
                         message ? mcp_reply_text(mcp_error_reply(nullptr, kMcpInvalidRequest, kMessageTooLargeText))
                                 : "",
                         false),
                     false);
      return;
    }
    if (request.foreign) {
      status = "403 Forbidden";
    } else if (!request.authorized) {
      status = "401 Unauthorized";
    } else if (request.method != "POST") {
      status = "405 Method Not Allowed";
    } else if (!request.json) {
      status = "415 Unsupported Media Type";
      body = mcp_reply_text(mcp_error_reply(nullptr, kMcpInvalidRequest, kNotJsonContentText));
    } else if (message = parse_mcp_message(request.body); const auto refusal = mcp_unaddressed_error(message)) {
      // No id to answer under: an error with id null, never a silent 202.
      status = "400 Bad Request";
      body = mcp_reply_text(*refusal);
    }
    if (!status.empty()) {
      // Refusals never wait for the request lock and are answered at once.
      answer_refusal(std::move(lease), mcp_http_response(status, body, keep_alive), keep_alive);
      return;
    }
    std::erase_if(calls, [](const CallTask& task) { return task.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    calls.push_back(CallTask{
        std::jthread([lease = std::move(lease), message = std::move(*message), &engine, &request_lock,
                      finished](std::stop_token call_stop) mutable {
          TcpStream& connection = lease.stream();
          bool answered = false;
          {
            connection.set_stop_token(call_stop);
            // A stop while the engine works closes the connection at once; the
            // call's answer is dropped.
            std::stop_callback close_on_stop(call_stop, [fd = connection.fd()] { ::shutdown(fd, SHUT_RDWR); });
            std::optional<nlohmann::json> reply;
            bool served = false;
            {
              auto turn = FifoGuard::acquire(request_lock, call_stop);
              if (turn) {
                reply = handle_mcp_request(engine, message);
                served = true;
              }
            }
            if (served && !call_stop.stop_requested()) {
              const std::string response = reply ? mcp_http_response("200 OK", mcp_reply_text(*reply), true)
                                                 : mcp_http_response("202 Accepted", "", true);
              answered = connection.write_all(response).has_value();
            }
            connection.set_stop_token({});
          }
          // Given back only once the stop no longer reaches the connection: a
          // finished call is joined (and told to stop) while the connection
          // may already serve the next request.
          if (answered) lease.resume();
          *finished = true;
        }),
        finished});
  };

  (void)run_request_intake(listener, IntakeLimits{kMcpHttpConnections, limits.request_time}, framer, handler, stop);
  listener.close();
  // Every call ends: all are told first, so none takes the request lock that
  // another one gives up, and then each is joined.
  for (auto& task : calls) task.thread.request_stop();
  calls.clear();
}

}  // namespace nimbrel
