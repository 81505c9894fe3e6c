#include "net/request_intake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBlock = 16384;
constexpr std::size_t kAcceptsPerRound = 64;
constexpr std::chrono::milliseconds kDrainTime{1000};

struct Returned {
  TcpStream stream;
  std::string rest;
  bool draining = false;
};

// One connection the intake reads from.
struct Waiting {
  TcpStream stream;
  std::string buffer;
  Clock::time_point deadline;
  bool draining = false;
  bool ended = false;
};

}  // namespace

// What the intake and its leases share; outlives the intake while leases live.
struct IntakeShared {
  std::mutex mutex;
  bool open = true;
  std::size_t held = 0;  // leases alive plus connections given back but not yet taken in
  std::deque<Returned> returned;
  int wake_fd = -1;

  ~IntakeShared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }
};

IntakeLease::IntakeLease(std::shared_ptr<IntakeShared> shared, TcpStream stream, std::string rest)
    : shared_(std::move(shared)), stream_(std::move(stream)), rest_(std::move(rest)) {}

IntakeLease::~IntakeLease() {
  if (!shared_) return;  // moved from, or given back
  stream_.close();
  std::lock_guard lock(shared_->mutex);
  --shared_->held;
}

bool IntakeLease::write_now(std::string_view bytes) {
  if (!stream_.valid()) return false;
  const ssize_t sent = ::send(stream_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(bytes.size());
}

void IntakeLease::resume() { give_back(false); }

void IntakeLease::drain() {
  stream_.shutdown_write();
  give_back(true);
}

void IntakeLease::give_back(bool draining) {
  if (!shared_) return;
  auto shared = std::move(shared_);
  std::lock_guard lock(shared->mutex);
  if (!shared->open) {
    --shared->held;
    stream_.close();
    return;
  }
  // Stays counted in `held` until the intake takes it in.
  shared->returned.push_back(Returned{std::move(stream_), std::move(rest_), draining});
  shared->wake();
}

Result<void> run_request_intake(TcpListener& listener, const IntakeLimits& limits, const RequestFramer& framer,
                                const RequestHandler& handler, std::stop_token stop) {
  auto shared = std::make_shared<IntakeShared>();
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return fail(os_error_text(errno));
  // Accepting must never wait: a peer that vanished between the poll and
  // the accept would otherwise hold the whole intake.
  const int listen_fd = listener.fd();
  if (listen_fd < 0) return fail(os_error_text(EBADF));
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  std::stop_callback on_stop(stop, [shared] { shared->wake(); });

  std::list<Waiting> waiting;  // in the order they began to wait: the front has waited longest
  Result<void> outcome;

  const auto held = [&] {
    std::lock_guard lock(shared->mutex);
    return shared->held;
  };
  // Hands out a whole request, or closes the connection when the framer says so.
  // Returns whether `it` left the list.
  const auto offer = [&](std::list<Waiting>::iterator it) {
    if (it->draining || (it->buffer.empty() && !it->ended)) return false;
    const auto length = framer(it->buffer, it->ended);
    if (!length || (*length == 0 && it->ended)) {
      waiting.erase(it);
      return true;
    }
    if (*length == 0) return false;
    std::string request = it->buffer.substr(0, *length);
    std::string rest = it->buffer.substr(*length);
    TcpStream stream = std::move(it->stream);
    waiting.erase(it);
    {
      std::lock_guard lock(shared->mutex);
      ++shared->held;
    }
    handler(IntakeLease(shared, std::move(stream), std::move(rest)), std::move(request));
    return true;
  };
  // Connections given back join the end of the line; one that brought the
  // next request along already is offered it at once.
  std::vector<std::list<Waiting>::iterator> ahead;
  const auto take_back = [&] {
    {
      std::lock_guard lock(shared->mutex);
      while (!shared->returned.empty()) {
        Returned back = std::move(shared->returned.front());
        shared->returned.pop_front();
        --shared->held;
        const auto wait = back.draining ? kDrainTime : limits.request_time;
        waiting.push_back(Waiting{std::move(back.stream), std::move(back.rest), Clock::now() + wait, back.draining});
        if (!back.draining && !waiting.back().buffer.empty()) ahead.push_back(std::prev(waiting.end()));
      }
    }
    auto pending = std::move(ahead);
    ahead.clear();
    for (auto it : pending) offer(it);
  };
  const auto admit = [&](TcpStream stream) {
    if (waiting.size() + held() >= limits.max_connections) {
      if (waiting.empty()) return;  // every connection is busy: the newcomer is closed
      waiting.pop_front();          // the one that has waited longest makes room
    }
    waiting.push_back(Waiting{std::move(stream), {}, Clock::now() + limits.request_time});
  };

  std::vector<pollfd> entries;
  std::vector<std::list<Waiting>::iterator> polled;
  while (!stop.stop_requested()) {
    take_back();

    entries.assign({{listen_fd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}});
    polled.clear();
    auto nearest = Clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      entries.push_back({it->stream.fd(), POLLIN, 0});
      polled.push_back(it);
      nearest = std::min(nearest, it->deadline);
    }
    int timeout = -1;
    if (nearest != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
    }
    const int ready = ::poll(entries.data(), entries.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome = fail(os_error_text(errno));
      break;
    }
    if (stop.stop_requested()) break;
    if (entries[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(shared->wake_fd, &count, sizeof count);
    }

    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (entries[i + 2].revents == 0) continue;
      auto it = polled[i];
      char block[kReceiveBlock];
      const ssize_t got = ::recv(it->stream.fd(), block, sizeof block, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        if (it->draining || got < 0) {
          waiting.erase(it);
          continue;
        }
        it->ended = true;
      } else if (!it->draining) {
        it->buffer.append(block, static_cast<std::size_t>(got));
      }
      if (!it->draining) offer(it);
    }

    const auto now = Clock::now();
    std::erase_if(waiting, [now](const Waiting& w) { return w.deadline <= now; });

    if (entries[0].revents != 0) {
      for (std::size_t n = 0; n < kAcceptsPerRound; ++n) {
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // Out of descriptors: the connection that has waited longest
          // gives up its own.
          if (errno == EMFILE || errno == ENFILE) {
            if (waiting.empty()) break;
            waiting.pop_front();
            continue;
          }
          outcome = fail(os_error_text(errno));
          break;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        admit(TcpStream(client));
      }
      if (!outcome) break;
    }
  }

  {
    std::lock_guard lock(shared->mutex);
    shared->open = false;
    shared->held -= shared->returned.size();
    shared->returned.clear();
  }
  waiting.clear();
  return outcome;
}

}  // namespace nimbrel
