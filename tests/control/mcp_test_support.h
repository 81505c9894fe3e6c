#pragma once
// Shared by the screen-tools server tests: a stand-in for the action engine
// that records its calls and answers a canned outcome, the run token, the
// servers on a loopback listener of their own, and small helpers for talking
// to a server over a real loopback connection.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/http_endpoint.h"
#include "control/mcp_connections.h"
#include "control/mcp_server.h"
#include "net/tcp_stream.h"

namespace nimbrel::mcp_test {

using namespace std::chrono_literals;

inline const std::string kToken(
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Generous safety net so that a broken server fails a test instead of hanging it.
inline constexpr std::chrono::seconds kPatience{20};

inline ActionOutcome canned_outcome() {
  return ActionOutcome{{OutcomeItem{OutcomeItem::Kind::text, "Clicked OK.", {}},
                        OutcomeItem{OutcomeItem::Kind::image, {}, "AAAA"}},
                       false};
}

class StandInEngine {
 public:
  struct Call {
    std::string name;
    nlohmann::json arguments;
  };

  explicit StandInEngine(ActionOutcome answer = canned_outcome()) : answer_(std::move(answer)) {}

  ScreenToolEngine callback() {
    return [this](std::string_view name, const nlohmann::json& arguments) {
      std::unique_lock lock(mutex_);
      calls_.push_back({std::string(name), arguments});
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      return answer_;
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Calls wait inside the engine until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; }));
  }

 private:
  const ActionOutcome answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool held_ = false;
};

// A server on a fresh loopback listener, run by `serve` with the run token
// and the engine's callback on a thread of its own.
class ServingThread {
 public:
  using Serve = std::function<void(TcpListener, std::string, ScreenToolEngine, std::stop_token)>;

  ServingThread(StandInEngine& engine, Serve serve) {
    auto listener = TcpListener::bind_loopback(0);
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) return;
    port_ = listener->port();
    thread_ = std::jthread([this, listener = std::move(*listener), callback = engine.callback(),
                            serve = std::move(serve)](std::stop_token stop) mutable {
      serve(std::move(listener), kToken, std::move(callback), stop);
      ended_ = true;
    });
  }

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  void stop() { thread_.request_stop(); }
  // Blocks until the serving task has ended by itself (or after stop()).
  void join() { thread_.join(); }
  bool ended() const { return ended_; }

 private:
  std::uint16_t port_ = 0;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// `serve` with `limits` as its last argument.
template <class Limits>
ServingThread::Serve with_limits(void (*serve)(TcpListener, std::string, ScreenToolEngine, std::stop_token, Limits),
                                 Limits limits) {
  return [serve, limits](TcpListener listener, std::string token, ScreenToolEngine callback, std::stop_token stop) {
    serve(std::move(listener), std::move(token), std::move(callback), stop, limits);
  };
}

// serve_mcp_lines: the connections the relay child makes.
class LineServer : public ServingThread {
 public:
  explicit LineServer(StandInEngine& engine, RelayLimits limits = {})
      : ServingThread(engine, with_limits(serve_mcp_lines, limits)) {}
  // Joins, and expects the serving task to have come to its end.
  void wait_until_ended() {
    join();
    EXPECT_TRUE(ended());
  }
};

// accept_mcp_connections: the HTTP endpoint.
class HttpServer : public ServingThread {
 public:
  explicit HttpServer(StandInEngine& engine, McpHttpLimits limits = {})
      : ServingThread(engine, with_limits(accept_mcp_connections, limits)) {}
  void wait_until_ended() { join(); }
};

inline std::string request_line(int id, std::string_view method, std::string_view params = "") {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\"";
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  return line + "}";
}

inline std::string ping_reply(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
}

inline const std::string kClickParams = R"({"name":"click","arguments":{"x":10,"y":20,"purpose":"press OK"}})";

inline std::string click_reply(int id) {
  return "{\"id\":" + std::to_string(id) +
         ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Clicked OK.\",\"type\":\"text\"},"
         "{\"data\":\"AAAA\",\"mimeType\":\"image/jpeg\",\"type\":\"image\"}],\"isError\":false}}";
}

inline TcpStream connect_to(std::uint16_t port) {
  auto stream = TcpStream::connect_loopback(port);
  EXPECT_TRUE(stream) << stream.error();
  return stream ? std::move(*stream) : TcpStream();
}

inline void send_bytes(TcpStream& stream, std::string_view bytes) {
  auto written = stream.write_all(bytes);
  EXPECT_TRUE(written) << written.error();
}

// The next line without its line feed; none when the connection ends first.
inline std::optional<std::string> next_line(TcpStream& stream) {
  ReadResult line = stream.read_line(1 << 24, deadline_after(kPatience));
  EXPECT_NE(line.status, IoStatus::timed_out);
  if (line.status != IoStatus::ok || !line.data.ends_with('\n')) return std::nullopt;
  line.data.pop_back();
  return line.data;
}

// Everything the peer still sends until it closes (or resets) the connection.
inline std::string rest_until_closed(TcpStream& stream) {
  std::string bytes;
  for (;;) {
    ReadResult got = stream.read_some(65536, deadline_after(kPatience));
    EXPECT_NE(got.status, IoStatus::timed_out) << "the peer kept the connection open";
    if (got.status != IoStatus::ok) return bytes;
    bytes += got.data;
  }
}

// True when nothing arrives within `span`: used only to check that an answer
// is held back, so a slow machine can make it pass, never fail.
inline bool quiet_for(TcpStream& stream, std::chrono::milliseconds span) {
  return stream.read_some(1, deadline_after(span)).status == IoStatus::timed_out;
}

}  // namespace nimbrel::mcp_test
