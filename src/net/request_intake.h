#pragma once
// The intake of a loopback server: one thread accepts connections and reads
// their requests with non-blocking reads, so idle or slow peers cost a file
// descriptor and a few bytes, never a thread. Connections given a place (being
// read, handed out or drained) are capped. Every round takes what the
// listener holds into a queue of connections without a place yet (bounded by
// a share of the process's file descriptors; when it is full, its oldest
// connection that has sent nothing is closed), and gives places to those whose
// whole request has come, then those with part of one, before the silent
// ones, so that idle connections ahead
// never delay a request that has arrived. Room is made by dropping the
// connection with a place that has waited longest without sending anything,
// once it has had a short grace counted from its accepting (none while the
// queue is long: waiting there was its grace). A newcomer whose handshake the
// system had to resend (its request may have been lost with the handshake and
// comes again only on the peer's retransmission timer) keeps its place for
// some seconds against newcomers that have sent nothing. A kept-alive
// connection waiting for its next request is dropped only when no newcomer is
// left to drop. A connection whose peer left before sending anything is
// closed as it is accepted and takes no room, so that a flood of such
// connections does not keep the listener's queue full (a full queue drops
// real clients' handshakes). A connection whose request stopped coming
// midway is dropped after the silent ones once it has sent nothing more for
// two seconds; one whose request is being read, answered or drained is
// otherwise never dropped; when every one is, queued ones are
// closed unanswered. Each connection must deliver a whole request within a
// deadline counted from the moment it started waiting for it.
//
// A whole request is handed out, with its connection, to the handler on the
// intake's thread; the handler answers at once or passes the lease to a
// thread of its own. Handed-out connections count against the cap until
// their lease ends.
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
  std::size_t max_connections = 16;         // open at once, handed-out ones included
  std::chrono::milliseconds request_time{30'000};  // for one whole request, from when it is awaited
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
  // Writes `bytes` only if the socket takes them all at once; false otherwise
  // (for short answers written on the intake's thread, which must not wait).
  bool write_now(std::string_view bytes);
  // Gives the connection back to read its next request (keep-alive).
  void resume();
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
// accepting fails (the system's text). Every connection it still holds is
// then closed; leases handed out end on their own.
Result<void> run_request_intake(TcpListener& listener, const IntakeLimits& limits, const RequestFramer& framer,
                                const RequestHandler& handler, std::stop_token stop);

}  // namespace nimbrel
