/*
 * Puts connection load on a TCP server on the loopback address. ConnectionChurn runs threads that
 * keep opening connections and hold only the newest ones, while SilentConnections opens a fixed
 * number, sends nothing and later counts those the server has ended. The churn threads share one
 * atomic counter with their object: wait_for watches it while they run, and stop turns it into a
 * rate. Raising the limit on open files helps only when done before the sockets are opened.
 */
#include "connection_churn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace nimbrel::testing {

namespace {

// The sockets do not block, so a pending handshake does not hold up the loop. The counter
// therefore means connections begun, not connections accepted.
void churn(std::stop_token stop, std::uint16_t port, std::size_t kept, std::atomic<std::uint64_t>& opened) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::deque<int> open;
  while (!stop.stop_requested()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // Typically the process is out of descriptors here; other threads may free some by closing
      // theirs.
      std::this_thread::yield();
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
      ++opened;
      open.push_back(fd);
    } else {
      ::close(fd);
    }
    // The oldest goes first. With kept at 2, the third connection closes the first; with 0, each
    // is closed as soon as it is begun.
    while (open.size() > kept) {
      ::close(open.front());
      open.pop_front();
    }
  }
  for (int fd : open) ::close(fd);
}

}  // namespace

ConnectionChurn::ConnectionChurn(std::uint16_t port, std::size_t threads, std::size_t kept_per_thread)
    : started_(std::chrono::steady_clock::now()) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, port, kept_per_thread](std::stop_token stop) {
      churn(stop, port, kept_per_thread, opened_);
    });
  }
}

bool ConnectionChurn::wait_for(std::uint64_t count, std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (opened_ < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first call joins the threads and stores the rate; later calls find no threads and return the
// stored value.
double ConnectionChurn::stop() {
  if (threads_.empty()) return rate_;
  // All threads are told before the first join, so they wind down together and add less to the
  // measured time.
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();  // joins
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started_;
  rate_ = ran.count() > 0 ? static_cast<double>(opened_) / ran.count() : 0;
  return rate_;
}

// Stops at the first failure without reporting it, so fewer than count connections may be held.
SilentConnections::SilentConnections(std::uint16_t port, std::size_t count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fds_.reserve(count);
  while (fds_.size() < count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
  }
}

SilentConnections::~SilentConnections() {
  for (int fd : fds_) ::close(fd);
}

// The zero timeout makes this a snapshot. poll reports errors and hang-ups without being asked, so
// a reset counts as well as an orderly close. Nothing is read, so a later call counts the same
// connections again.
std::size_t SilentConnections::closed_by_server() const {
  std::vector<pollfd> entries;
  entries.reserve(fds_.size());
  for (int fd : fds_) entries.push_back({fd, POLLIN, 0});
  if (::poll(entries.data(), entries.size(), 0) < 0) return 0;
  std::size_t closed = 0;
  for (const auto& entry : entries) {
    // The server sends nothing: anything readable is its end of the connection.
    if (entry.revents != 0) ++closed;
  }
  return closed;
}

// Raises the soft limit to the hard one, which needs no privileges, and returns the value then in
// force. 0 means it could not be read; an unlimited value is returned as 1048576.
std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace nimbrel::testing
