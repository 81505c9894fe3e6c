#include "control/http_endpoint.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <list>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "net/loopback_server.h"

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

std::string mcp_http_response(std::string_view status, std::string_view body, bool authorized) {
  HeaderList headers;
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  headers.emplace_back("content-length", std::to_string(body.size()));
  headers.emplace_back("connection", authorized ? "keep-alive" : "close");
  return http_response(status, headers, body);
}

// One connection thread. It is marked finished before its connection closes,
// so a client that has seen the close will find the slot free.
struct ConnectionTask {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

std::optional<McpHttpRequest> read_http_request(TcpStream& reader, std::string_view token, const McpHttpLimits& limits) {
  std::size_t head_left = kMcpHttpHeadBytes;
  // Once the head's bytes are used up, reads see the end of the stream.
  auto read_head_line = [&](Deadline deadline) -> std::optional<std::string> {
    if (head_left == 0) return std::nullopt;
    ReadResult line = reader.read_line(head_left, deadline);
    if (line.status != IoStatus::ok) return std::nullopt;
    head_left -= line.data.size();
    if (!utf8_valid(line.data)) return std::nullopt;
    return std::move(line.data);
  };

  const auto request_line = read_head_line(std::nullopt);
  if (!request_line) return std::nullopt;
  McpHttpRequest request;
  request.method = first_word(*request_line);
  if (request.method.empty()) return std::nullopt;

  std::uint64_t content_length = 0;
  for (;;) {
    const auto line = read_head_line(deadline_after(limits.header_line_time));
    if (!line) return std::nullopt;
    const std::string_view text = trim_end(*line);
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string name = ascii_lower(text.substr(0, colon));
    const std::string_view value = trim(text.substr(colon + 1));
    if (name == "authorization") {
      constexpr std::string_view kScheme = "Bearer ";
      request.authorized = value.starts_with(kScheme) && run_token_matches(value.substr(kScheme.size()), token);
    } else if (name == "content-length") {
      const auto parsed = parse_content_length(value);
      if (!parsed) return std::nullopt;
      content_length = *parsed;
    } else if (name == "transfer-encoding") {
      return std::nullopt;
    }
  }

  if (!request.authorized) return request;  // the body, if any, is not read
  if (content_length > kMcpHttpBodyBytes) return std::nullopt;
  ReadResult body = reader.read_exact(static_cast<std::size_t>(content_length), deadline_after(limits.body_time));
  if (body.status != IoStatus::ok) return std::nullopt;
  request.body = std::move(body.data);
  return request;
}

void serve_mcp_http(TcpStream& connection, std::string_view token, const ScreenToolEngine& engine,
                    FifoMutex& request_lock, std::stop_token stop, const McpHttpLimits& limits) {
  connection.set_stop_token(stop);
  // A stop while the engine works closes the connection at once; the call's
  // answer is dropped.
  std::stop_callback close_on_stop(stop, [&connection] { connection.shutdown_both(); });
  for (;;) {
    const auto request = read_http_request(connection, token, limits);
    if (!request) return;
    std::string_view status;
    std::string body;
    if (!request->authorized) {
      status = "401 Unauthorized";
    } else if (request->method != "POST") {
      status = "405 Method Not Allowed";
    } else if (const auto message = parse_mcp_message(request->body); !message) {
      status = "400 Bad Request";
    } else {
      std::optional<nlohmann::json> reply;
      {
        auto turn = FifoGuard::acquire(request_lock, stop);
        if (!turn) return;
        reply = handle_mcp_request(engine, *message);
      }
      if (stop.stop_requested()) return;
      if (reply) {
        status = "200 OK";
        body = mcp_reply_text(*reply);
      } else {
        status = "202 Accepted";
      }
    }
    if (!connection.write_all(mcp_http_response(status, body, request->authorized))) return;
    if (!request->authorized) return;
  }
}

void accept_mcp_connections(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                            McpHttpLimits limits) {
  const auto request_lock = std::make_shared<FifoMutex>();
  std::list<ConnectionTask> connections;
  for (;;) {
    auto next = listener.accept(stop);
    if (!next || !next->has_value()) break;  // an accept error, or the run is over
    std::erase_if(connections, [](const ConnectionTask& task) { return task.finished->load(); });
    if (connections.size() >= kMcpHttpConnections) continue;  // closed at once, unanswered
    auto finished = std::make_shared<std::atomic<bool>>(false);
    connections.push_back(ConnectionTask{
        std::jthread([connection = std::move(**next), token, engine, request_lock, limits,
                      finished](std::stop_token connection_stop) mutable {
          serve_mcp_http(connection, token, engine, *request_lock, connection_stop, limits);
          *finished = true;
          // A refused body may still be on its way: reading it before the
          // close keeps the kernel's reset from destroying the last reply.
          connection.shutdown_write();
          if (!connection_stop.stop_requested()) connection.drain(std::chrono::seconds(1), 16u << 20);
          connection.close();
        }),
        finished});
  }
  listener.close();
  // Every connection ends: all are told first, so none takes the request lock
  // that another one gives up, and then each is joined.
  for (auto& task : connections) task.thread.request_stop();
  connections.clear();
}

}  // namespace nimbrel
