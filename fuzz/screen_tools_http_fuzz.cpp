// The screen-tools HTTP endpoint: the input is everything a client sends on
// one connection; requests are read and answered until the connection is to
// be closed. The engine answers every tool call with a short text.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "control/http_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  nimbrel::TcpStream server(fds[0]), client(fds[1]);
  if (::send(fds[1], data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(fds[1], SHUT_WR);
  const nimbrel::ScreenToolEngine engine = [](std::string_view, const nlohmann::json&) {
    return nimbrel::ActionOutcome::error("done");
  };
  nimbrel::FifoMutex lock;
  nimbrel::serve_mcp_http(server, "t0ken", engine, lock, {});
  return 0;
}
