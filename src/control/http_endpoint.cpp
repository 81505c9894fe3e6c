#include "control/http_endpoint.h"

#include <sys/socket.h>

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

// The scalar value starting at `at` of valid UTF-8, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

// The first run of characters that are not white space.
std::string_view first_word(std::string_view text) {
  text = trim_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const auto [scalar, length] = decode_at(text, end);
    if (is_unicode_white_space(scalar)) break;
    end += length;
  }
  return text.substr(0, end);
}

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
  const auto framed_as = [](FramedRequest::Kind kind) {
    FramedRequest out;
    out.kind = kind;
    return out;
  };
  // Still short: more is needed, unless the peer has closed its side.
  const auto more = [&](bool ended) { return framed_as(ended ? FramedRequest::Kind::close : FramedRequest::Kind::more); };
  const FramedRequest close = framed_as(FramedRequest::Kind::close);
  FramedRequest framed = framed_as(FramedRequest::Kind::whole);
  McpHttpRequest& request = framed.request;
  std::uint64_t content_length = 0;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
  std::size_t at = 0;
  HeaderReader headers;
  for (bool first = true;; first = false) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos || end >= kMcpHttpHeadBytes) {
      return bytes.size() >= kMcpHttpHeadBytes ? close : more(ended);
    }
    const std::string_view line = bytes.substr(at, end + 1 - at);
    at = end + 1;
    if (!utf8_valid(line)) return close;
    if (first) {
      request.method = first_word(line);
      if (request.method.empty()) return close;
      continue;
    }
    const std::string_view text = trim_end(line);
    if (text.empty()) break;
    const HeaderLine field = headers.next(text);
    if (field.kind == HeaderLine::Kind::blank_in_name) {
      // Refused with 400 at once; what follows of the head is drained.
      framed.kind = FramedRequest::Kind::bad_head;
      framed.length = at;
      return framed;
    }
    if (field.kind != HeaderLine::Kind::field) return close;
    const std::string name = ascii_lower(field.name);
    const std::string_view value = trim(field.value);
    if (name == "authorization") {
      authorization = value;
    } else if (name == "content-length") {
      const auto parsed = parse_content_length(value);
      if (!parsed) return close;
      content_length = *parsed;
    } else if (name == "transfer-encoding") {
      return close;
    } else if (name == "origin") {
      origin = value;
    } else if (name == "host") {
      host = value;
    }
  }
  framed.length = at;

  // A web page that a browser sent here (DNS rebinding) carries its own
  // origin and host names; an agent sends no Origin and a loopback Host.
  request.foreign = (origin && !loopback_origin(*origin)) || (host && !loopback_host(*host));
  if (request.foreign) return framed;  // refused before the token is looked at; the body is not read
  constexpr std::string_view kScheme = "Bearer ";
  request.authorized = authorization && authorization->starts_with(kScheme) &&
                       run_token_matches(authorization->substr(kScheme.size()), token);
  if (!request.authorized) return framed;  // the body, if any, is not read
  if (content_length > kMcpHttpBodyBytes) return close;
  if (bytes.size() - at < content_length) return more(ended);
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

  const RequestHandler handler = [&](IntakeLease lease, std::string bytes) {
    const FramedRequest framed = frame_http_request(bytes, true, token);
    const McpHttpRequest& request = framed.request;
    const bool keep_alive = request.authorized && !request.foreign;
    std::string_view status;
    std::string body;
    std::optional<nlohmann::json> message;
    if (framed.kind == FramedRequest::Kind::bad_head) {
      (void)lease.write_now(kBadHeadResponse);
      lease.drain();  // the rest of the head may still be on its way
      return;
    }
    if (request.foreign) {
      status = "403 Forbidden";
    } else if (!request.authorized) {
      status = "401 Unauthorized";
    } else if (request.method != "POST") {
      status = "405 Method Not Allowed";
    } else if (message = parse_mcp_message(request.body); const auto refusal = mcp_unaddressed_error(message)) {
      // No id to answer under: an error with id null, never a silent 202.
      status = "400 Bad Request";
      body = mcp_reply_text(*refusal);
    }
    if (!status.empty()) {
      // Refusals never wait for the request lock and are answered at once.
      if (!lease.write_now(mcp_http_response(status, body, keep_alive))) return;
      if (keep_alive) {
        lease.resume();
      } else {
        lease.drain();  // a refused body may still be on its way
      }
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
