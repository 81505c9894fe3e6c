/*
 * Gives a connected socket buffered reads and complete writes. The read methods receive through
 * fill(), which waits in poll() and appends the bytes of one receive to buffer_; take() then hands
 * bytes out by moving pos_ forward. Bytes before pos_ are spent, and those from pos_ on wait for
 * the next read, whichever method makes it. While fill() or write_all() runs, a stop callback can
 * shut the socket down to wake it.
 */
#include "net/tcp_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace nimbrel {

namespace {

constexpr std::size_t kReceiveBlock = 16384;

// Milliseconds for poll(): -1 waits without a limit.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, not an error: poll() then looks once without waiting, so data that
  // has already arrived is still received.
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1'000'000'000));
}

}  // namespace

// pos_ goes back to 0 in the source as well, because buffered() would throw for a position past
// the end of the emptied string.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stop_(std::move(other.stop_)),
      buffer_(std::move(other.buffer_)),
      pos_(std::exchange(other.pos_, 0)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    stop_ = std::move(other.stop_);
    buffer_ = std::move(other.buffer_);
    pos_ = std::exchange(other.pos_, 0);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  pos_ = 0;
}

Result<TcpStream> TcpStream::connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  // From here the stream owns the descriptor, so the error returns below close it.
  TcpStream stream(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error_text(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

IoStatus TcpStream::fill(Deadline deadline) {
  if (fd_ < 0) return IoStatus::failed;
  if (stop_.stop_requested()) return IoStatus::stopped;
  // A stop shuts the socket down, which ends the poll below at once.
  const int fd = fd_;
  // Shuts down rather than closes, so the descriptor number stays reserved while this call still
  // uses it.
  std::stop_callback wake(stop_, [fd] { ::shutdown(fd, SHUT_RDWR); });
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    // Checked before the result is used, here and after recv(): the shutdown made by a stop looks
    // like the peer's end of stream and would otherwise be reported as eof.
    if (stop_.stop_requested()) return IoStatus::stopped;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return IoStatus::failed;
    }
    if (ready == 0) return IoStatus::timed_out;
    char block[kReceiveBlock];
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (stop_.stop_requested()) return IoStatus::stopped;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return IoStatus::failed;
    }
    if (got == 0) return IoStatus::eof;
    buffer_.append(block, static_cast<std::size_t>(got));
    return IoStatus::ok;
  }
}

// Spent bytes are dropped on the way: with "abcd" buffered and pos_ at 2, putting back "xy" leaves
// "xycd" and pos_ at 0.
void TcpStream::put_back(std::string_view bytes) {
  buffer_ = std::string(bytes) + buffer_.substr(pos_);
  pos_ = 0;
}

// `n` may exceed what is buffered; substr() stops at the end, and pos_ moves by the number of
// bytes really taken.
std::string TcpStream::take(std::size_t n) {
  std::string out = buffer_.substr(pos_, n);
  pos_ += out.size();
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return out;
}

ReadResult TcpStream::read_some(std::size_t max, Deadline deadline) {
  if (buffered().empty()) {
    const IoStatus status = fill(deadline);
    if (status != IoStatus::ok) return {status, {}};
  }
  return {IoStatus::ok, take(max)};
}

ReadResult TcpStream::read_line(std::size_t max, Deadline deadline) {
  return read_until("\n", max, deadline);
}

ReadResult TcpStream::read_until(std::string_view delimiter, std::size_t max, Deadline deadline) {
  std::size_t searched = 0;  // buffered bytes already known not to end the line
  for (;;) {
    const std::string_view have = buffered();
    const std::size_t window = std::min(have.size(), max);
    // Steps back by one byte less than the delimiter, which may have arrived in two pieces. With
    // 10 bytes searched and a delimiter of 4, the search resumes at 7, so one that began in the
    // last three bytes is found.
    const std::size_t from = searched >= delimiter.size() ? searched - delimiter.size() + 1 : 0;
    const std::size_t at = have.substr(0, window).find(delimiter, from);
    if (at != std::string_view::npos) return {IoStatus::ok, take(at + delimiter.size())};
    if (window >= max) return {IoStatus::ok, take(max)};
    searched = window;
    const IoStatus status = fill(deadline);
    // The unfinished rest counts as ok; the next call finds the buffer empty and reports eof.
    if (status == IoStatus::eof && !buffered().empty()) return {IoStatus::ok, take(buffered().size())};
    // On a timeout or a stop the partial bytes stay buffered, unlike in read_exact(), which takes
    // them out and returns them.
    if (status != IoStatus::ok) return {status, {}};
  }
}

ReadResult TcpStream::read_exact(std::size_t n, Deadline deadline) {
  while (buffered().size() < n) {
    const IoStatus status = fill(deadline);
    if (status != IoStatus::ok) return {status, take(buffered().size())};
  }
  return {IoStatus::ok, take(n)};
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  if (stop_.stop_requested()) return fail(os_error_text(ECANCELED));
  const int fd = fd_;
  std::stop_callback wake(stop_, [fd] { ::shutdown(fd, SHUT_RDWR); });
  while (!bytes.empty()) {
    // send() may accept only a part: if it takes 4 of 10 bytes, the next round sends the other 6.
    // After an error the caller cannot tell how many bytes went out.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void TcpStream::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpStream::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<TcpStream> TcpStream::try_clone() const {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  // Both descriptors refer to one connection, so a shutdown through either affects both, while
  // closing one leaves the other usable. The copy does not get the stop token.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  return TcpStream(copy);
}

void TcpStream::drain(std::chrono::milliseconds limit, std::size_t max_bytes) {
  // One deadline covers the whole loop, so a peer that keeps sending a little cannot prolong it.
  const Deadline deadline = deadline_after(limit);
  std::size_t dropped = 0;
  // Tested only between reads, so the total can pass the limit: with 5000 allowed, two reads of
  // 4096 drop 8192.
  while (dropped < max_bytes) {
    ReadResult read = read_some(4096, deadline);
    if (read.status != IoStatus::ok) return;
    dropped += read.data.size();
  }
}

}  // namespace nimbrel
