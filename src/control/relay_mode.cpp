#include "control/relay_mode.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "net/tcp_stream.h"

namespace nimbrel {

namespace {

constexpr std::size_t kStdinBlock = 8192;
constexpr std::size_t kConnectionBlock = 16384;

// Writes every byte; false on the first error.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void write_error_line(std::string_view text) {
  (void)write_all_fd(STDERR_FILENO, std::string(text) + '\n');
}

// Copies standard input to the connection, then ends the sending side so the
// server sees the end of input while replies may still come back.
void mcp_stdin_pump(TcpStream sending) {
  char block[kStdinBlock];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;
    if (!sending.write_all(std::string_view(block, static_cast<std::size_t>(got)))) break;
  }
  sending.shutdown_write();
  sending.close();
}

}  // namespace

std::optional<std::uint16_t> parse_relay_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int run_screen_tools_bridge(std::string_view port_argument) {
  // This process is only the relay: a reader of standard output that went
  // away must end the copy as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto port = parse_relay_port(port_argument);
  const char* token = std::getenv(kScreenTokenVariable);
  if (!port || token == nullptr || !utf8_valid(token)) {
    write_error_line("screen tools: only Nimbrel can start these");
    return 2;
  }
  auto connection = TcpStream::connect_loopback(*port);
  if (!connection) {
    write_error_line("screen tools: no task is running");
    return 1;
  }
  if (!connection->write_all(std::string(token) + '\n')) return 1;
  auto sending = connection->try_clone();
  if (!sending) return 1;
  try {
    // Not waited for: the process exit ends it.
    std::thread(mcp_stdin_pump, std::move(*sending)).detach();
  } catch (const std::system_error&) {
    return 1;
  }

  // Standard output carries only what the connection sends, each block
  // written whole before the next read.
  for (;;) {
    const ReadResult got = connection->read_some(kConnectionBlock);
    if (got.status != IoStatus::ok) break;
    if (!write_all_fd(STDOUT_FILENO, got.data)) break;
  }
  connection->close();
  return 0;
}

}  // namespace nimbrel
