#pragma once
// A connected TCP socket with its own read buffer, deadlines on every read and
// cancellation by std::stop_token (a stop shuts the socket down, which wakes a
// blocked read or write at once).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/files.h"  // os_error_text
#include "base/result.h"

namespace nimbrel {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadline_after(std::chrono::milliseconds span) {
  return std::chrono::steady_clock::now() + span;
}

enum class IoStatus {
  ok,         // data holds what was read
  eof,        // the peer closed its side before anything (or not enough) arrived
  timed_out,  // the deadline passed first
  stopped,    // the stop token fired
  failed,     // the system reported an error
};

struct ReadResult {
  IoStatus status = IoStatus::ok;
  std::string data;  // for eof/timed_out with a partial read, the bytes that did arrive
};


class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Connects to 127.0.0.1 on `port`; the error is the system's text.
  static Result<TcpStream> connect_loopback(std::uint16_t port);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads and writes made after this end with IoStatus::stopped once `stop` fires.
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

  // At most `max` bytes: what is buffered, otherwise one receive.
  ReadResult read_some(std::size_t max, Deadline deadline = {});
  // Up to and including the next LF; stops early after `max` bytes or at the
  // end of the stream (then `data` lacks the LF). eof only when nothing came.
  ReadResult read_line(std::size_t max, Deadline deadline = {});
  // Like read_line for a multi-byte delimiter (e.g. "\r\n\r\n").
  ReadResult read_until(std::string_view delimiter, std::size_t max, Deadline deadline = {});
  // Exactly `n` bytes; eof/timed_out carry the partial bytes.
  ReadResult read_exact(std::size_t n, Deadline deadline = {});

  // Bytes already taken from the socket but not yet handed out.
  std::string_view buffered() const { return std::string_view(buffer_).substr(pos_); }
  // Bytes another reader took from the socket past what it used: read first.
  void put_back(std::string_view bytes);

  // Writes every byte (no SIGPIPE); the error is the system's text.
  Result<void> write_all(std::string_view bytes);

  void shutdown_write();
  void shutdown_both();
  // Reads and drops what the peer still sends, for at most `limit` or
  // `max_bytes`. Closing a socket with unread input makes the kernel send a
  // reset, which can destroy a reply before the peer has read it.
  void drain(std::chrono::milliseconds limit = std::chrono::seconds(1), std::size_t max_bytes = 65536);
  // A second handle of the same connection (its own buffer, empty).
  Result<TcpStream> try_clone() const;
  void close();

 private:
  // Receives more bytes into the buffer.
  IoStatus fill(Deadline deadline);
  std::string take(std::size_t n);

  int fd_ = -1;
  std::stop_token stop_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace nimbrel
