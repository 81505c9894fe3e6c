#pragma once
// Loopback listeners: always bound to the literal address 127.0.0.1 (never
// "localhost" or all interfaces), with SO_REUSEADDR, on a chosen port or one the
// system picks. TcpConnectionServer runs an accept loop with one thread per
// connection and a bound on the connections served at once.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "net/tcp_stream.h"

namespace nimbrel {

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Port 0 lets the system choose. The error is the system's text. The
  // queue of connections not yet accepted is long (the system caps it), so
  // that a flood of connections, or a moment without the CPU, does not make
  // the system drop a real client's attempt to connect.
  static Result<TcpListener> bind_loopback(std::uint16_t port, int backlog = 4096);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

  // The next connection; nullopt when `stop` fires or the deadline passes
  // first. An accept error gives the system's text.
  Result<std::optional<TcpStream>> accept(std::stop_token stop = {}, Deadline deadline = {});

  // Closes the socket: further connection attempts are refused.
  void close();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that a stop request signals
  std::uint16_t port_ = 0;
};

class TcpConnectionServer {
 public:
  // Runs on its own thread per connection. The stream carries the stop token
  // too, so its reads and writes end when the server stops.
  using Handler = std::function<void(TcpStream&, std::stop_token)>;

  // At most `max_connections` handlers run at once (0: no bound); a connection
  // that arrives while the bound is reached is closed at once, unanswered.
  static std::unique_ptr<TcpConnectionServer> start(TcpListener listener, std::size_t max_connections,
                                                    Handler handler);
  ~TcpConnectionServer();

  std::uint16_t port() const { return port_; }
  // Ends the accept loop and closes the listener; running handlers go on.
  // May be called from a handler.
  void stop_accepting();
  // Stops accepting, stops every handler and waits for them. Not from a handler.
  void stop();
  // True once the accept loop ended (stop, or an accept error).
  bool accepting() const;

 private:
  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  TcpConnectionServer() = default;
  void accept_loop(std::stop_token stop);
  void reap_finished();  // with mutex_ held

  TcpListener listener_;
  std::uint16_t port_ = 0;
  std::size_t max_connections_ = 0;
  Handler handler_;
  mutable std::mutex mutex_;
  std::list<Connection> connections_;
  std::mutex accept_mutex_;
  std::jthread accept_thread_;
  std::atomic<bool> accepting_{false};
};

}  // namespace nimbrel
