#include "net/request_intake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
// How long a newcomer whose handshake was resent is spared when silent ones
// are closed to make room: long enough for its peer to resend a request that
// was lost with the handshake.
constexpr std::chrono::milliseconds kLateGrace{10'000};
// How long a connection with part of a request may send nothing more before
// its place may go to a queued request: a real client sends its request at
// once, one that stalls midway only holds a place.
constexpr std::chrono::milliseconds kStallGrace{2000};
// How much of a queued connection's first bytes is looked at to tell a whole
// request from part of one.
constexpr std::size_t kPeekBytes = 4096;
// Connections taken off the listener's queue in one round and closed at once
// because their peer has already left without sending anything. A flood that
// closes what it opens fills the queue with those; left there, they make the
// system drop the handshakes of real clients arriving meanwhile, and with
// them their first bytes.
constexpr std::size_t kGonePerRound = 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};
// Connections taken off the listener's queue in one round at most, so that
// the connections already open are read between rounds of a flood.
constexpr std::size_t kAcceptsPerRound = 8192;
// How long the listener is left alone after the process ran out of file
// descriptors with nothing of its own to give up.
constexpr std::chrono::milliseconds kStarvedPause{100};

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
  bool ready = false;  // queued, and its first bytes (or its peer's close) have come
  std::size_t seen = 0;  // queued: bytes waiting unread at its last deadline
  Clock::time_point since = Clock::now();  // accepted, or given back
  Clock::time_point last_bytes = Clock::now();  // when bytes last came
};

bool has_bytes(const TcpStream& stream) {
  char byte = 0;
  return ::recv(stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether an accept failed only for the connection it would have taken: one
// its peer aborted, or one with a network error pending, which the system
// reports from the accept.
bool connection_failed(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Whether the peer has closed (or reset) its side without having sent anything.
bool peer_left_silent(const TcpStream& stream) {
  char byte = 0;
  const ssize_t got = ::recv(stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// How many connections may wait accepted without a place: a share of the
// process's file descriptors, so that the rest of the program keeps its own.
std::size_t queued_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t share = limit.rlim_cur == RLIM_INFINITY ? 4096 : limit.rlim_cur / 4;
  return static_cast<std::size_t>(std::clamp<rlim_t>(share, 64, 4096));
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

// How many bytes wait unread in the connection's receive buffer.
std::size_t waiting_bytes(const TcpStream& stream) {
  int waiting = 0;
  if (::ioctl(stream.fd(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

// Whether the bytes waiting unread fill the connection's receive buffer, so
// that its peer can send no more until they are read. The system keeps up
// to half the buffer (or more) for bytes, the rest for its own bookkeeping.
bool receive_queue_full(const TcpStream& stream) {
  int buffer = 0;
  socklen_t length = sizeof buffer;
  if (::getsockopt(stream.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, &length) != 0 || buffer <= 0) return false;
  return waiting_bytes(stream) >= static_cast<std::size_t>(buffer) / 2;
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
  shared_->wake();  // a request queued for a place may take this one
}

std::size_t IntakeLease::write_now(std::string_view bytes) {
  if (!stream_.valid()) return 0;
  const ssize_t sent = ::send(stream_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void IntakeLease::resume() { give_back(false); }

TcpStream IntakeLease::take_stream() {
  stream_.put_back(rest_);
  rest_.clear();
  TcpStream taken = std::move(stream_);
  if (shared_) {
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    --shared->held;
    shared->wake();
  }
  return taken;
}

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
  // Connections with a place that may be closed for a queued one whose
  // request has come, best first: those whose request stopped coming midway
  // and have sent nothing more for their stall grace, then the kept-alive
  // ones waiting for their next request, each the one waiting longest first.
  // A request being read or an answer being drained is never among them.
  std::vector<std::list<Waiting>::iterator> victims;
  // When the first stall grace of a request being read ends (none: the greatest time).
  auto stall_ends = Clock::time_point::max();
  const auto choose_victims = [&] {
    victims.clear();
    stall_ends = Clock::time_point::max();
    const auto now = Clock::now();
    std::size_t stalled = 0;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->draining || it->ended) continue;
      if (it->buffer.empty()) {
        if (it->kept) victims.push_back(it);
      } else if (now - it->last_bytes >= kStallGrace) {
        victims.insert(victims.begin() + static_cast<std::ptrdiff_t>(stalled++), it);
      } else {
        stall_ends = std::min(stall_ends, it->last_bytes + kStallGrace);
      }
    }
  };

  // Connections taken off the listener's queue but not yet given a place,
  // oldest first: the listener's queue, brought in so that one whose
  // request has come is seen and let in ahead of silent ones. Polled only
  // until their first bytes come; never read from. A connection that has
  // sent nothing never takes a place, so that however many silent ones come
  // after it, a peer whose request is a moment late (its process was not
  // running) is still answered.
  std::list<Waiting> queued;
  const std::size_t queued_cap = limits.max_queued > 0 ? limits.max_queued : queued_capacity();
  // The queued connection to close to make room: the oldest that has still
  // sent nothing (one with bytes is marked ready instead); a newcomer whose
  // handshake was resent only when no other is left. None when every queued
  // connection has sent something.
  const auto oldest_silent = [&] {
    const auto now = Clock::now();
    auto late = queued.end();
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->ready) continue;
      // A spared one is looked at only if no other can go.
      if (it->late && now - it->since < kLateGrace) {
        if (late == queued.end()) late = it;
        continue;
      }
      if (!has_bytes(it->stream)) return it;
      it->ready = true;
    }
    for (; late != queued.end(); ++late) {
      if (late->ready) continue;
      if (!has_bytes(late->stream)) return late;
      late->ready = true;
    }
    return late;
  };
  const auto drop_oldest_silent = [&] {
    const auto it = oldest_silent();
    if (it == queued.end()) return false;
    queued.erase(it);
    return true;
  };
  // Gives places to the queued connections whose first bytes have come:
  // those whose whole request has come first, then those with part of one,
  // each in the order they came. With no place free and none to be made,
  // the rest stay queued until a place frees or a stall grace ends.
  std::vector<std::list<Waiting>::iterator> order;
  // Whether a queued connection's first bytes (with `all`, every byte it has
  // sent), looked at without being read, already hold a whole request (or
  // one the framer refuses outright).
  std::string peeked;
  const auto whole_request_came = [&](const TcpStream& stream, bool all = false) {
    int waiting_bytes = 0;
    const bool look_at_all = all && ::ioctl(stream.fd(), FIONREAD, &waiting_bytes) == 0;
    peeked.resize(look_at_all ? std::max<std::size_t>(static_cast<std::size_t>(waiting_bytes), 1) : kPeekBytes);
    const ssize_t got = ::recv(stream.fd(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return false;
    peeked.resize(static_cast<std::size_t>(got));
    const auto length = framer(peeked, false);
    return !length || *length > 0;
  };
  // When the next round is to give places to those still queued (none: when
  // a connection is read, comes or is given back, or a lease ends).
  constexpr auto kNotHeld = Clock::time_point::min();
  Clock::time_point next_admission = kNotHeld;
  const auto admit = [&] {
    next_admission = kNotHeld;
    bool chosen = false;
    // With no place free and none to be made, nothing is looked at.
    if (waiting.size() + held() >= limits.max_connections) {
      choose_victims();
      chosen = true;
      if (victims.empty()) {
        if (stall_ends != Clock::time_point::max()) next_admission = stall_ends;
        return;
      }
    }
    order.clear();
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->ready && whole_request_came(it->stream)) order.push_back(it);
    }
    const auto whole_end = order.size();
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      const auto whole = order.begin() + static_cast<std::ptrdiff_t>(whole_end);
      if (it->ready && std::find(order.begin(), whole, it) == whole) order.push_back(it);
    }
    if (order.empty()) return;
    std::size_t next_victim = 0;
    for (auto it : order) {
      if (peer_left_silent(it->stream)) {
        queued.erase(it);  // gone without a request: takes no place
        continue;
      }
      if (waiting.size() + held() >= limits.max_connections) {
        if (!chosen) {
          choose_victims();
          chosen = true;
        }
        // One whose next bytes came since the poll is no longer idle or stalled.
        while (next_victim < victims.size() && has_bytes(victims[next_victim]->stream)) ++next_victim;
        if (next_victim == victims.size()) {
          if (stall_ends != Clock::time_point::max()) next_admission = stall_ends;
          return;
        }
        waiting.erase(victims[next_victim++]);
      }
      // Its time for a whole request counts from here: the wait for a place
      // is not the peer's delay.
      it->deadline = Clock::now() + limits.request_time;
      waiting.splice(waiting.end(), queued, it);
    }
  };

  std::vector<pollfd> entries;
  std::vector<std::list<Waiting>::iterator> polled;
  std::vector<std::list<Waiting>::iterator> polled_queued;
  auto starved_until = Clock::time_point::min();
  while (!stop.stop_requested()) {
    take_back();

    const auto round_start = Clock::now();
    const bool starved = round_start < starved_until;
    // A queue holding only connections that have sent and wait for a place
    // takes no more: the listener keeps the rest.
    const bool queue_stuck = queued.size() >= queued_cap &&
                             std::all_of(queued.begin(), queued.end(), [](const Waiting& w) { return w.ready; });
    const bool listening = !starved && !queue_stuck;
    entries.assign({{listen_fd, static_cast<short>(listening ? POLLIN : 0), 0}, {shared->wake_fd, POLLIN, 0}});
    polled.clear();
    polled_queued.clear();
    auto nearest = starved ? starved_until : Clock::time_point::max();
    if (!queued.empty() && next_admission != kNotHeld) nearest = std::min(nearest, next_admission);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      entries.push_back({it->stream.fd(), POLLIN, 0});
      polled.push_back(it);
      nearest = std::min(nearest, it->deadline);
    }
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      nearest = std::min(nearest, it->deadline);
      if (it->ready) continue;
      entries.push_back({it->stream.fd(), POLLIN, 0});
      polled_queued.push_back(it);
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
        it->last_bytes = Clock::now();
      }
      if (!it->draining) offer(it);
    }
    for (std::size_t i = 0; i < polled_queued.size(); ++i) {
      if (entries[i + 2 + polled.size()].revents == 0) continue;
      auto it = polled_queued[i];
      if (peer_left_silent(it->stream)) {
        queued.erase(it);
      } else {
        it->ready = true;
      }
    }

    const auto now = Clock::now();
    std::erase_if(waiting, [now](const Waiting& w) { return w.deadline <= now; });
    // One whose whole request has come by its deadline waits for a place
    // however long that takes, and so does one whose peer is held back
    // because the socket is full (a request larger than the socket holds
    // comes whole only as it is read); one whose bytes still grow is given
    // another span; the others are closed.
    std::erase_if(queued, [&](Waiting& w) {
      if (w.deadline > now) return false;
      if (!w.ready) return true;
      if (!whole_request_came(w.stream, true) && !receive_queue_full(w.stream)) {
        // Still coming: given another span while its bytes keep growing.
        const std::size_t now_waiting = waiting_bytes(w.stream);
        if (now_waiting <= w.seen) return true;
        w.seen = now_waiting;
        w.deadline = now + limits.request_time;
        return false;
      }
      w.deadline = Clock::time_point::max();
      return false;
    });

    if ((entries[0].revents & POLLIN) != 0) {
      std::size_t accepted = 0;
      std::size_t gone = 0;
      while (accepted < kAcceptsPerRound && gone < kGonePerRound) {
        // With the queue full, a newcomer is taken only if a silent one can
        // make room for it, and that one is closed only once it is.
        auto make_room = queued.end();
        if (queued.size() >= queued_cap) {
          make_room = oldest_silent();
          if (make_room == queued.end()) break;
        }
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || connection_failed(errno)) {
            ++gone;
            continue;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // Out of descriptors: a silent queued one gives up its own, else
          // the listener waits a moment, as it does when the system is short
          // of memory for a new socket.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if ((errno == EMFILE || errno == ENFILE) && drop_oldest_silent()) continue;
            starved_until = Clock::now() + kStarvedPause;
            break;
          }
          outcome = fail(os_error_text(errno));
          break;
        }
        TcpStream stream(client);
        // A peer that closed before sending anything has nothing to answer:
        // closing it drops no request, so it takes no place.
        if (peer_left_silent(stream)) {
          ++gone;
          continue;
        }
        ++accepted;
        if (make_room != queued.end()) queued.erase(make_room);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        queued.push_back(Waiting{std::move(stream), {}, Clock::now() + limits.request_time});
        queued.back().late = handshake_resent(queued.back().stream);
        queued.back().ready = has_bytes(queued.back().stream);
      }
      if (!outcome) break;
    }
    if (!queued.empty()) admit();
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
