#include "net/request_intake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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
// How long a newcomer that has sent nothing keeps its place while the
// listener's queue is short: a real client whose request is a moment late
// (its process was not running) is not taken for an idle one.
constexpr std::chrono::milliseconds kNewcomerGrace{50};
// How long a newcomer whose handshake was resent keeps its place against
// newcomers that have sent nothing: long enough for its peer to resend a
// request that was lost with the handshake.
constexpr std::chrono::milliseconds kLateGrace{10'000};
// How long a connection with part of a request may send nothing more before
// its place may go to a newcomer: a real client sends its request at once,
// one that stalls midway only holds a place.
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
  bool ready = false;  // queued past the cap, and its first bytes have come
  Clock::time_point since = Clock::now();  // accepted, or given back
  Clock::time_point last_bytes = Clock::now();  // when bytes last came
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
// How many connections may wait accepted past the cap: a share of the
// process's file descriptors, so that the rest of the program keeps its own.
std::size_t queued_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t share = limit.rlim_cur == RLIM_INFINITY ? 4096 : limit.rlim_cur / 4;
  return static_cast<std::size_t>(std::clamp<rlim_t>(share, 64, 4096));
}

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
  // first), each once its grace has passed or while the queue of those not
  // yet given a place is long; else, when no newcomer is in its grace, the
  // late newcomers (the one waiting longest first), and then the kept-alive
  // one that has waited longest for its next request. A connection with part
  // of a request comes after the silent ones once it has sent nothing more for
  // its stall grace; one whose answer is being drained is never among them.
  std::vector<std::list<Waiting>::iterator> victims;
  // Late newcomers in their grace, the one waiting longest first; when they
  // lead `victims`, how many do.
  std::vector<std::list<Waiting>::iterator> lates;
  std::size_t late_victims = 0;
  // Connections whose request stopped coming midway, past their stall grace.
  std::vector<std::list<Waiting>::iterator> stalled;
  // Until then newcomers stay queued: every place is held by a newcomer in
  // its grace (none: the smallest time).
  constexpr auto kNotHeld = Clock::time_point::min();
  Clock::time_point held_back = kNotHeld;
  const auto choose_victims = [&](std::size_t free, bool long_queue) {
    victims.clear();
    held_back = kNotHeld;
    const auto now = Clock::now();
    std::list<Waiting>::iterator oldest_kept = waiting.end();
    lates.clear();
    stalled.clear();
    auto stall_ends = Clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->draining || it->ended) continue;
      if (!it->buffer.empty()) {
        if (now - it->last_bytes >= kStallGrace) {
          stalled.push_back(it);
        } else {
          stall_ends = std::min(stall_ends, it->last_bytes + kStallGrace);
        }
        continue;
      }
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
    victims.insert(victims.end(), stalled.begin(), stalled.end());
    // Newcomers stay queued until a stalled request's grace ends.
    if (stall_ends != Clock::time_point::max() && (held_back == kNotHeld || stall_ends < held_back)) {
      held_back = stall_ends;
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

  // Connections taken off the listener's queue but not yet given a place,
  // oldest first: the listener's queue, brought in so that one whose
  // request has come is seen and let in ahead of silent ones. Polled only
  // until their first bytes come; never read from.
  std::list<Waiting> queued;
  const std::size_t queued_cap = queued_capacity();
  // Makes room in `queued` by closing the oldest connection that has still
  // sent nothing (one with bytes is marked ready instead). False when every
  // queued connection has sent something.
  const auto drop_oldest_silent = [&] {
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->ready) continue;
      if (has_bytes(it->stream)) {
        it->ready = true;
        continue;
      }
      queued.erase(it);
      return true;
    }
    return false;
  };
  // Gives queued connections places, those whose request has come first,
  // then the others in the order they came; each round only as many as the
  // cap has room for, free places and victims together. With every place
  // busy, the queued ones are closed unanswered.
  std::vector<std::list<Waiting>::iterator> order;
  // Whether a queued connection's first bytes, looked at without being read,
  // already hold a whole request (or one the framer refuses outright).
  std::string peeked;
  const auto whole_request_came = [&](const TcpStream& stream) {
    peeked.resize(kPeekBytes);
    const ssize_t got = ::recv(stream.fd(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return false;
    peeked.resize(static_cast<std::size_t>(got));
    const auto length = framer(peeked, false);
    return !length || *length > 0;
  };
  Clock::time_point next_admission = kNotHeld;
  const auto admit = [&](bool long_queue) {
    const std::size_t open = waiting.size() + held();
    const std::size_t free = open < limits.max_connections ? limits.max_connections - open : 0;
    choose_victims(free, long_queue);
    if (free + victims.size() == 0) {
      if (held_back == kNotHeld) queued.clear();  // every connection busy: closed unanswered
      next_admission = held_back;
      return;
    }
    // Those whose whole request has come go first, then those with part of
    // one, then the silent ones, each in the order they came.
    order.clear();
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->ready && whole_request_came(it->stream)) order.push_back(it);
    }
    const std::size_t whole = order.size();
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->ready && std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(whole), it) ==
                           order.begin() + static_cast<std::ptrdiff_t>(whole)) {
        order.push_back(it);
      }
    }
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (!it->ready) order.push_back(it);
    }
    std::size_t next_victim = 0;
    for (auto it : order) {
      if (it->ready && peer_left_silent(it->stream)) {
        queued.erase(it);  // gone without a request: takes no place
        continue;
      }
      if (waiting.size() + held() >= limits.max_connections) {
        // One whose request began to arrive since the poll is no longer idle.
        while (next_victim < victims.size() && has_bytes(victims[next_victim]->stream)) ++next_victim;
        if (next_victim == victims.size()) break;  // no room left: the rest stay queued
        // A late newcomer gives its place only to one that brought its
        // request or is late too; one that has sent nothing is closed.
        if (next_victim < late_victims && !it->late && !it->ready && !has_bytes(it->stream)) {
          queued.erase(it);
          continue;
        }
        waiting.erase(victims[next_victim++]);
      }
      waiting.splice(waiting.end(), queued, it);
    }
    // When the next round is to give places to those still queued: at once
    // when a place is free or may be made now, else when the first grace
    // ends (none: when a connection is read or comes).
    next_admission = kNotHeld;
    if (queued.empty()) return;
    const std::size_t open_now = waiting.size() + held();
    const std::size_t free_now = open_now < limits.max_connections ? limits.max_connections - open_now : 0;
    choose_victims(free_now, long_queue);
    next_admission = free_now > 0 || !victims.empty() ? Clock::now() : held_back;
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
    std::erase_if(queued, [now](const Waiting& w) { return w.deadline <= now; });

    if ((entries[0].revents & POLLIN) != 0) {
      std::size_t accepted = 0;
      std::size_t gone = 0;
      while (accepted < kAcceptsPerRound && gone < kGonePerRound) {
        if (queued.size() >= queued_cap && !drop_oldest_silent()) break;
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) {
            ++gone;
            continue;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // Out of descriptors: a silent queued one gives up its own, else
          // the listener waits a moment.
          if (errno == EMFILE || errno == ENFILE) {
            if (drop_oldest_silent()) continue;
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
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        queued.push_back(Waiting{std::move(stream), {}, Clock::now() + limits.request_time});
        queued.back().late = handshake_resent(queued.back().stream);
        queued.back().ready = has_bytes(queued.back().stream);
      }
      if (!outcome) break;
    }
    if (!queued.empty()) admit(queue_long(listen_fd) || queued.size() >= queued_cap / 2);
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
