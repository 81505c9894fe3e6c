#pragma once
// The intake of a loopback server: one thread accepts connections and reads
// their requests with non-blocking reads, so idle or slow peers cost a file
// descriptor and a few bytes, never a thread. Every round takes what the
// listener holds into a queue of accepted connections, each polled until its
// first bytes come. Only a connection that has sent something is given a
// place (being read, handed out or drained; the places are capped): those
// whose whole request has come first, then those with part of one, so that
// idle connections never delay a request that has arrived, and however many
// silent connections come after it, a peer whose request is a moment late
// (its process was not running) is still answered. The queue is bounded (by
// default a share of the process's file descriptors); when it is full, its
// oldest connection that has sent nothing is closed, one whose handshake
// the system had to resend (its request may have been lost with the
// handshake and comes again only on the peer's retransmission timer) only
// after some seconds or when no other is left. A connection whose peer left
// before sending anything is closed as it is accepted, so that a flood of
// such connections does not keep the listener's queue full (a full queue
// drops real clients' handshakes). With every place taken, a request that
// has come waits queued for one: a place goes to it from a connection whose
// request stopped coming midway once it has sent nothing more for two
// seconds, then from a kept-alive connection waiting for its next request;
// one whose request is being read, answered or drained is never dropped.
// Each connection must deliver a whole request within a deadline counted
// from the moment it started waiting for it: a queued one from its accept,
// and once given a place, afresh from then. A queued connection whose whole
// request has come by then waits for a place however long that takes, as
// does one whose request fills its socket (larger than the socket holds, it
// comes whole only as it is read); one whose bytes still grow is given
// another span; one with part of a request that stopped coming is closed,
// so that half-sent requests cannot keep the queue full.
//
// A whole request is handed out, with its connection, to the handler on the
// intake's thread; the handler answers at once or passes the lease to a
// thread of its own. Handed-out connections hold their place until their
// lease ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"

namespace nimbrel {

struct IntakeLimits {
  std::size_t max_connections = 16;  // with a place at once (being read, handed out or drained)
  std::chrono::milliseconds request_time{30'000};  // for one whole request, from when it is awaited
  std::size_t max_queued = 0;  // accepted without a place yet (0: a share of the process's descriptors)
};

// The length of the first whole request at the start of `bytes` (more than 0);
// 0 while more bytes are needed; none when the connection is to be closed
// unanswered. `ended` is true once the peer has closed its side.
using RequestFramer = std::function<std::optional<std::size_t>(std::string_view bytes, bool ended)>;

struct IntakeShared;

// A connection handed out with a whole request. Ending the lease without a
// `resume` or `drain` closes the connection.
class IntakeLease {
 public:
  IntakeLease(std::shared_ptr<IntakeShared> shared, TcpStream stream, std::string rest);
  IntakeLease(IntakeLease&&) noexcept = default;
  IntakeLease& operator=(IntakeLease&&) noexcept = default;
  ~IntakeLease();

  TcpStream& stream() { return stream_; }
  // Writes as much of `bytes` as the socket takes at once and returns how
  // much that was (for short answers written on the intake's thread, which
  // must not wait).
  std::size_t write_now(std::string_view bytes);
  // Gives the connection back to read its next request (keep-alive).
  void resume();
  // Takes the connection out of the intake for good, with the bytes read past
  // the request to be read first; it no longer holds a place.
  TcpStream take_stream();
  // Shuts the sending side and gives the connection back only to read and
  // drop what the peer still sends until it closes or a second passes, so
  // that the close cannot reset the answer before the peer has read it.
  void drain();

 private:
  void give_back(bool draining);

  std::shared_ptr<IntakeShared> shared_;
  TcpStream stream_;
  std::string rest_;  // bytes read past the request
};

using RequestHandler = std::function<void(IntakeLease lease, std::string request)>;

// Accepts on `listener` and serves requests until `stop` fires (nothing) or
// the listener fails (the system's text); an accept that fails for one
// connection, or for want of descriptors or memory, ends nothing. Every connection it still holds is
// then closed; leases handed out end on their own.
Result<void> run_request_intake(TcpListener& listener, const IntakeLimits& limits, const RequestFramer& framer,
                                const RequestHandler& handler, std::stop_token stop);

}  // namespace nimbrel
