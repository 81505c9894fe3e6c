#include "connection_churn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace nimbrel::testing {

namespace {

void churn(std::stop_token stop, std::uint16_t port, std::size_t kept, std::atomic<std::uint64_t>& opened) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::deque<int> open;
  while (!stop.stop_requested()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::this_thread::yield();
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
      ++opened;
      open.push_back(fd);
    } else {
      ::close(fd);
    }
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

double ConnectionChurn::stop() {
  if (threads_.empty()) return rate_;
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();  // joins
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started_;
  rate_ = ran.count() > 0 ? static_cast<double>(opened_) / ran.count() : 0;
  return rate_;
}

}  // namespace nimbrel::testing
