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
// Newcomers closed at once in one round while every open connection is busy.
constexpr std::size_t kRefusalsPerRound = 64;
// How long a newcomer that has sent nothing keeps its place while the
// listener's queue is short: a real client whose request is a moment late
// (its process was not running) is not taken for an idle one.
constexpr std::chrono::milliseconds kNewcomerGrace{50};
// How long a newcomer whose handshake was resent keeps its place against
// newcomers that have sent nothing: long enough for its peer to resend a
// request that was lost with the handshake.
constexpr std::chrono::milliseconds kLateGrace{10'000};
// Connections taken off the listener's queue in one round and closed at once
// because their peer has already left without sending anything. A flood that
// closes what it opens fills the queue with those; left there, they make the
// system drop the handshakes of real clients arriving meanwhile, and with
// them their first bytes.
constexpr std::size_t kGonePerRound = 1024;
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
  bool kept = false;  // given back after a request of its own was answered
  bool late = false;  // a newcomer whose handshake the system had to resend
  Clock::time_point since = Clock::now();  // accepted, or given back
};

bool has_bytes(const TcpStream& stream) {
  char byte = 0;
  return ::recv(stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether the peer has closed (or reset) its side without having sent anything.
bool peer_left_silent(const TcpStream& stream) {
  char byte = 0;
  const ssize_t got = ::recv(stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Whether the system had to resend its part of the connection's handshake,
// as when the peer's last handshake packet came while the listener's queue
// was full: that packet was dropped, and so was a request the peer sent right
// after it. The peer sends that again only when its retransmission timer
// fires, which after a lost handshake is seconds away.
bool handshake_resent(const TcpStream& stream) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(stream.fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_total_retrans > 0;
}

// Whether the listener's queue of connections not yet accepted is at least
// half full: those at its end have waited there long enough to have sent.
bool queue_long(int listen_fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // For a listener, the current and the greatest length of that queue.
  return info.tcpi_sacked > 0 && info.tcpi_unacked >= info.tcpi_sacked / 2;
}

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
        waiting.push_back(
            Waiting{std::move(back.stream), std::move(back.rest), Clock::now() + wait, back.draining, false, true});
        if (!back.draining && !waiting.back().buffer.empty()) ahead.push_back(std::prev(waiting.end()));
      }
    }
    auto pending = std::move(ahead);
    ahead.clear();
    for (auto it : pending) offer(it);
  };
  // Connections that may be closed to make room for newcomers, best first:
  // those that have sent nothing since they came (the one waiting longest
  // first), each once its grace has passed or while the listener's queue is
  // long; else, when no newcomer is in its grace, the late newcomers (the
  // one waiting longest first), and then the kept-alive one that has waited
  // longest for its next request. A connection with part of a request, or
  // whose answer is being drained, is never among them.
  std::vector<std::list<Waiting>::iterator> victims;
  // Late newcomers in their grace, the one waiting longest first; when they
  // lead `victims`, how many do.
  std::vector<std::list<Waiting>::iterator> lates;
  std::size_t late_victims = 0;
  // Until then newcomers stay in the listener's queue: every place is held
  // by a newcomer in its grace (none: the smallest time).
  constexpr auto kNotHeld = Clock::time_point::min();
  Clock::time_point held_back = kNotHeld;
  const auto choose_victims = [&](std::size_t free) {
    victims.clear();
    held_back = kNotHeld;
    const auto now = Clock::now();
    const bool long_queue = queue_long(listen_fd);
    std::list<Waiting>::iterator oldest_kept = waiting.end();
    lates.clear();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->draining || it->ended || !it->buffer.empty()) continue;
      if (it->kept) {
        if (oldest_kept == waiting.end()) oldest_kept = it;
      } else if (it->late && now - it->since < kLateGrace) {
        lates.push_back(it);
      } else if (long_queue || now - it->since >= kNewcomerGrace) {
        victims.push_back(it);
      } else if (held_back == kNotHeld) {
        held_back = it->since + kNewcomerGrace;
      }
    }
    late_victims = 0;
    if (free > 0 || !victims.empty()) {
      held_back = kNotHeld;
    } else if (held_back == kNotHeld) {
      victims = lates;
      late_victims = lates.size();
      if (oldest_kept != waiting.end()) victims.push_back(oldest_kept);
    }
  };

  std::vector<pollfd> entries;
  std::vector<std::list<Waiting>::iterator> polled;
  while (!stop.stop_requested()) {
    take_back();

    const bool holding = held_back != kNotHeld && Clock::now() < held_back;
    entries.assign({{listen_fd, static_cast<short>(holding ? 0 : POLLIN), 0}, {shared->wake_fd, POLLIN, 0}});
    polled.clear();
    auto nearest = holding ? held_back : Clock::time_point::max();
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

    if ((entries[0].revents & POLLIN) != 0 || (held_back != kNotHeld && !holding)) {
      // Each round takes in only as many newcomers as the cap has room for,
      // free places and victims together; the rest wait in the listener's
      // queue for the next round, by when those taken in now have been read
      // once.
      const std::size_t open = waiting.size() + held();
      const std::size_t free = open < limits.max_connections ? limits.max_connections - open : 0;
      choose_victims(free);
      const std::size_t room = free + victims.size();
      // Every connection busy: newcomers are closed unanswered.
      const bool refusing = room == 0 && held_back == kNotHeld;
      std::size_t next_victim = 0;
      const std::size_t takes = refusing ? kRefusalsPerRound : room;
      std::size_t taken = 0;
      std::size_t gone = 0;
      while (taken < takes && gone < kGonePerRound) {
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) {
            ++gone;
            continue;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // Out of descriptors: a victim gives up its own.
          if (errno == EMFILE || errno == ENFILE) {
            if (next_victim == victims.size()) break;
            waiting.erase(victims[next_victim++]);
            continue;
          }
          outcome = fail(os_error_text(errno));
          break;
        }
        TcpStream stream(client);
        // A peer that closed before sending anything has nothing to answer:
        // closing it drops no request, so it takes none of the round's room.
        if (peer_left_silent(stream)) {
          ++gone;
          continue;
        }
        ++taken;
        if (refusing) continue;
        const bool late = handshake_resent(stream);
        if (waiting.size() + held() >= limits.max_connections) {
          // One whose request began to arrive since the poll is no longer idle.
          while (next_victim < victims.size() && has_bytes(victims[next_victim]->stream)) ++next_victim;
          if (next_victim == victims.size()) continue;  // nothing left to make room: closed
          // A late newcomer gives its place only to one that brought its
          // request or is late too; one that has sent nothing is closed.
          if (next_victim < late_victims && !late && !has_bytes(stream)) continue;
          waiting.erase(victims[next_victim++]);
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        waiting.push_back(Waiting{std::move(stream), {}, Clock::now() + limits.request_time});
        waiting.back().late = late;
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
