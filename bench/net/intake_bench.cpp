// How long a request to the program's loopback servers (the screen-tools
// endpoint and the sign-in callback) waits behind connections that were
// opened before it and never send anything. Each round starts a fresh server,
// opens the silent connections (every connect completed), then times one
// request from its connect to the last byte of its answer; the reference is
// the same request to a fresh server with no silent connection. Prints the
// median and the longest of the rounds.
//
// Usage: loopback_intake_bench [silent connections, default 2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "account/callback_server.h"
#include "control/http_endpoint.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"
#include "runtime/channel.h"

namespace {

using namespace nimbrel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
const std::string kToken(64, 'a');

std::vector<int> open_silent(std::uint16_t port, std::size_t count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  while (fds.size() < count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Milliseconds from the connect to the answer's end; negative when none came.
double timed_request(std::uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  auto stream = TcpStream::connect_loopback(port);
  if (!stream || !stream->write_all(request)) return -1;
  ReadResult head = stream->read_until("\r\n\r\n", 65536, deadline_after(std::chrono::seconds(60)));
  if (head.status != IoStatus::ok) return -1;
  const auto at = head.data.find("ength: ");
  const std::size_t length = at == std::string::npos ? 0 : std::strtoul(head.data.c_str() + at + 7, nullptr, 10);
  if (length > 0 && stream->read_exact(length, deadline_after(std::chrono::seconds(60))).status != IoStatus::ok) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Server {
  std::uint16_t port = 0;
  std::jthread thread;               // the endpoint's serving thread
  std::unique_ptr<TcpListener> listener;  // the callback's listener
  std::unique_ptr<CallbackServer> callback;
  ChannelReceiver<CallbackReport> reports;
};

std::unique_ptr<Server> endpoint() {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) return nullptr;
  auto server = std::make_unique<Server>();
  server->port = listener->port();
  server->thread = std::jthread([listener = std::move(*listener)](std::stop_token stop) mutable {
    accept_mcp_connections(std::move(listener), kToken,
                           [](std::string_view, const nlohmann::json&) { return ActionOutcome{}; }, stop);
  });
  return server;
}

std::unique_ptr<Server> callback() {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) return nullptr;
  auto server = std::make_unique<Server>();
  server->listener = std::make_unique<TcpListener>(std::move(*listener));
  server->port = server->listener->port();
  auto [sender, receiver] = make_channel<CallbackReport>(1);
  server->reports = std::move(receiver);
  server->callback = std::make_unique<CallbackServer>(*server->listener, "s", std::move(sender));
  return server;
}

struct Figures {
  double median = 0;
  double longest = 0;
};

Figures summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

void measure(const char* name, const std::function<std::unique_ptr<Server>()>& start, const std::string& request,
             std::size_t silent) {
  std::vector<double> behind, alone;
  for (int round = 0; round < kRounds; ++round) {
    {
      auto server = start();
      if (!server) {
        std::printf("%s: could not listen\n", name);
        return;
      }
      const auto fds = open_silent(server->port, silent);
      if (fds.size() < silent) {
        std::printf("%s: only %zu silent connections could be opened\n", name, fds.size());
      }
      behind.push_back(timed_request(server->port, request));
      for (int fd : fds) ::close(fd);
    }
    {
      auto server = start();
      alone.push_back(timed_request(server->port, request));
    }
  }
  if (std::ranges::any_of(behind, [](double v) { return v < 0; }) ||
      std::ranges::any_of(alone, [](double v) { return v < 0; })) {
    std::printf("%s: a request was not answered\n", name);
    return;
  }
  const Figures b = summary(behind);
  const Figures a = summary(alone);
  std::printf("%-22s behind %zu silent connections: median %.2f ms, longest %.2f ms (goal <= 100 ms) | "
              "reference, none open: median %.2f ms, longest %.2f ms\n",
              name, silent, b.median, b.longest, a.median, a.longest);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t silent = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  // The silent connections' ends on both sides, and the server's share.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("open files allowed: %llu; %d rounds each\n", static_cast<unsigned long long>(limit.rlim_cur), kRounds);
  std::freopen("/dev/null", "w", stderr);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string post = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  measure("screen-tools endpoint", endpoint, post, silent);
  measure("sign-in callback", callback, "GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", silent);
  return 0;
}
