/*
 * Opens a listening socket on the loopback address and turns incoming connections into streams,
 * either one per accept() call or through a server that gives each a handler thread. Waiting is a
 * poll() on two descriptors, the socket and an eventfd, so a stop request can end it without
 * touching the socket. In the server, mutex_ guards the connection list that the accept loop fills
 * and stop() empties. Shutdown has a fixed order: the accept thread is joined, the listener
 * closed, and then the handlers are stopped and joined, so none can be added behind stop()'s back.
 */
#include "net/tcp_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace nimbrel {

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      port_(std::exchange(other.port_, 0)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

TcpListener::~TcpListener() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Leaves the eventfd open, so the destructor and the move assignment close that one themselves.
// Setting fd_ to -1 makes a second call harmless.
void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
  TcpListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) return fail(os_error_text(errno));
  const int one = 1;
  if (::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(os_error_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(os_error_text(errno));
  }
  if (::listen(listener.fd_, backlog) != 0) return fail(os_error_text(errno));
  socklen_t length = sizeof address;
  // For port 0 `address` still holds 0 here, so the port the kernel chose is read back.
  if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(os_error_text(errno));
  }
  listener.port_ = ntohs(address.sin_port);
  listener.wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener.wake_fd_ < 0) return fail(os_error_text(errno));
  return listener;
}

Result<std::optional<TcpStream>> TcpListener::accept(std::stop_token stop, Deadline deadline) {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  const int wake = wake_fd_;
  // If the stop was already requested, the callback runs inside this constructor. Its destructor
  // waits for a callback running on another thread, so nothing writes to `wake` on behalf of this
  // call after it returns.
  std::stop_callback signal(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return std::optional<TcpStream>{};
    int timeout = -1;
    if (deadline) {
      // Rounded up, because 0.3 ms cut down to 0 would count as a passed deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::optional<TcpStream>{};
      timeout = static_cast<int>(std::min<long long>(left, 1'000'000'000));
    }
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (entries[1].revents != 0) {
      // Reading sets the eventfd's counter back to 0; a signal left from an earlier call would
      // otherwise end every later poll at once.
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
      continue;  // the stop check at the top decides
    }
    if (ready == 0) continue;  // the deadline check at the top decides
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A connection that vanished before it was taken is not the listener's fault.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return fail(os_error_text(errno));
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::optional<TcpStream>(TcpStream(client));
  }
}

std::unique_ptr<TcpConnectionServer> TcpConnectionServer::start(TcpListener listener, std::size_t max_connections,
                                                                Handler handler) {
  std::unique_ptr<TcpConnectionServer> server(new TcpConnectionServer());
  server->port_ = listener.port();
  server->listener_ = std::move(listener);
  server->max_connections_ = max_connections;
  server->handler_ = std::move(handler);
  // Set before the thread starts, so that it cannot overwrite the false of a loop that ended at
  // once.
  server->accepting_ = true;
  server->accept_thread_ = std::jthread([raw = server.get()](std::stop_token stop) { raw->accept_loop(stop); });
  return server;
}

TcpConnectionServer::~TcpConnectionServer() { stop(); }

bool TcpConnectionServer::accepting() const { return accepting_; }

void TcpConnectionServer::accept_loop(std::stop_token stop) {
  for (;;) {
    auto next = listener_.accept(stop);
    if (!next || !next->has_value()) break;  // stopped, or an accept error
    TcpStream stream = std::move(**next);
    std::lock_guard lock(mutex_);
    // Finished handlers leave the list first, so that they do not count towards the bound.
    reap_finished();
    if (max_connections_ != 0 && connections_.size() >= max_connections_) continue;  // closed unanswered
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{
        std::jthread([this, done, s = std::move(stream)](std::stop_token conn_stop) mutable {
          s.set_stop_token(conn_stop);
          handler_(s, conn_stop);
          s.close();
          *done = true;
        }),
        done});
  }
  accepting_ = false;
}

void TcpConnectionServer::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (*it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpConnectionServer::stop_accepting() {
  // A separate mutex, because the accept thread locks mutex_ in its loop: joining it with mutex_
  // held could deadlock. After the first join the thread is no longer joinable, so repeated calls
  // skip it.
  std::lock_guard lock(accept_mutex_);
  if (accept_thread_.joinable()) {
    accept_thread_.request_stop();
    accept_thread_.join();
  }
  listener_.close();
}

void TcpConnectionServer::stop() {
  stop_accepting();
  std::list<Connection> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(connections_);
  }
  // Every handler is asked to stop before the first join, so they wind down side by side instead
  // of one after another.
  for (auto& connection : running) connection.thread.request_stop();
  running.clear();  // joins every handler thread
}

}  // namespace nimbrel
