/*
 * Tests the loopback HTTP server, the connection server and the listener over real sockets. The
 * HTTP tests mostly pair two helpers: echo_server records what its handler sees and answers with
 * the method, target and body, and exchange sends raw bytes and gathers the reply until the
 * connection ends. The later tests use TcpConnectionServer and TcpListener directly for the
 * connection bound, stopping and reuse of a port. Handlers run while the test goes on, so their
 * results reach it through a mutex, an atomic or a promise.
 */
#include "net/loopback_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

#include "net/tcp_listener.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends raw bytes and reads until the server closes (or 5 s pass).
std::string exchange(std::uint16_t port, std::string_view request, bool shut_write = false) {
  auto client = TcpStream::connect_loopback(port);
  EXPECT_TRUE(client) << client.error();
  if (!client) return {};
  EXPECT_TRUE(client->write_all(request));
  // Ending the write side tells the server that no more bytes will come, so an unfinished request
  // is seen as cut short and not merely slow.
  if (shut_write) client->shutdown_write();
  std::string reply;
  // One deadline covers the whole loop, so a server that sends slowly cannot stretch the wait past
  // 5 s.
  const Deadline deadline = deadline_after(5s);
  for (;;) {
    ReadResult got = client->read_some(65536, deadline);
    // The end of the connection and a passed deadline both end the loop, so an empty result alone
    // does not prove that the server closed.
    if (got.status != IoStatus::ok) break;
    reply += got.data;
  }
  return reply;
}

// The handler keeps both pointers, so the vector and the mutex must outlive the server. The tests
// declare them first, which destroys them last.
std::unique_ptr<LoopbackServer> echo_server(ServerLimits limits, std::vector<ServerRequest>* seen,
                                            std::mutex* mutex) {
  auto server = LoopbackServer::start(0, limits, [seen, mutex](const ServerRequest& request, TcpStream& stream,
                                                               std::stop_token) {
    {
      // The lock covers only the record and is released before the reply is written.
      std::lock_guard lock(*mutex);
      seen->push_back(request);
    }
    // An empty body leaves a trailing blank: "GET /a " counts 7 bytes.
    const std::string body = request.method + " " + request.target + " " + request.body;
    (void)stream.write_all(http_response("200 OK", {{"Content-Length", std::to_string(body.size())}}, body));
    return true;
  });
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(LoopbackServer, HandlerSeesTheRawRequestAndRepliesWithExactBytes) {
  std::vector<ServerRequest> seen;
  std::mutex mutex;
  auto server = echo_server({}, &seen, &mutex);
  EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->port()));
  const std::string reply = exchange(server->port(),
                                     "post /x/../callback?state=a%20b HTTP/1.1\r\nHost: h\r\n"
                                     "Authorization:   Bearer t  \r\nX-Dup: 1\r\nx-dup: 2\r\nContent-Length: 4\r\n\r\nbody");
  // The method's case, the dot segments and %20 all come through untouched. The echo is 4 + 1 + 26
  // + 1 + 4 = 36 bytes long.
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\npost /x/../callback?state=a%20b body");
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "post");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].header("AUTHORIZATION"), "Bearer t");
  // Both spellings are kept as separate entries, which makes five headers in all, and the lookup
  // gives the later one.
  EXPECT_EQ(seen[0].header("x-dup"), "2");
  EXPECT_EQ(seen[0].headers.size(), 5u);
  EXPECT_TRUE(seen[0].head.starts_with("post /x/../callback"));
  EXPECT_TRUE(seen[0].head.ends_with("\r\n\r\n"));
}

TEST(LoopbackServer, MalformedRequestsAreRefusedWithTheirStatus) {
  std::vector<ServerRequest> seen;
  std::mutex mutex;
  ServerLimits limits;
  limits.max_head_bytes = 1024;
  limits.max_body_bytes = 16;
  auto server = echo_server(limits, &seen, &mutex);
  // A request cut short by the client's end is closed unanswered.
  const std::string cut_short[] = {
      "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",  // body ends early
      "GET / HTTP/1.1\r\nHost: x\r\n",                         // head ends early
  };
  // The client ends its side after sending, so the server learns that the rest will not come and
  // closes without a status.
  for (const auto& request : cut_short) {
    EXPECT_EQ(exchange(server->port(), request, true), "") << request.substr(0, 60);
  }
  // A refusal has no body and announces the close, which also ends the read loop in exchange.
  const auto refusal = [](std::string_view status) {
    return "HTTP/1.1 " + std::string(status) + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  };
  const std::string bad = refusal("400 Bad Request");
  struct Case {
    std::string request;
    std::string response;
  };
  // Every other faulty request is answered before the handler sees anything.
  const Case cases[] = {
      {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", refusal("431 Request Header Fields Too Large")},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", refusal("431 Request Header Fields Too Large")},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", refusal("501 Not Implemented")},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n12345678901234567", refusal("413 Content Too Large")},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", bad},
      {"GET\r\n\r\n", bad},  // no target
      // A header name with a blank in it, whichever header it is.
      {"GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nContent-Length\t: 4\r\n\r\nbody", bad},
      {"GET / HTTP/1.1\r\nX-Note: a\r\n folded\r\n\r\n", bad},
      {std::string("GET / HTTP/1.1\r\nX-Note: a\0b\r\n\r\n", 31), bad},
      {"GET / HTTP/1.1\r\nX-Note: a\rb\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nX@Note: a\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 40\r\n\r\nbody", bad},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody", bad},
  };
  // Content-Length 17 is one over the limit of 16. Chunked alone is 501, but together with a
  // Content-Length it is 400, since the two could disagree on where the body ends. A repeated
  // Content-Length is refused even when the values agree. The row with a zero byte states its
  // length of 31 so that the text after the zero is sent too.
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(server->port(), c.request, true), c.response) << c.request.substr(0, 60);
  }
  // A body of exactly 16 bytes is within the limit, and its echo is 7 + 16 = 23 bytes.
  EXPECT_EQ(exchange(server->port(), "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n1234567890123456"),
            "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\nPOST / 1234567890123456");
  // Blank lines ahead of the request line are passed over; bare LF line ends are taken.
  EXPECT_EQ(exchange(server->port(), "\r\n\nGET /a HTTP/1.1\nHost: x\n\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /a ");
  std::lock_guard lock(mutex);
  // Just the two good requests reached the handler; the refused and the cut ones left no record.
  ASSERT_EQ(seen.size(), 2u);
  // The recorded head keeps its bare line feeds but not the blank lines that came before the
  // request line.
  EXPECT_EQ(seen[1].head, "GET /a HTTP/1.1\nHost: x\n\n");
}

TEST(LoopbackServer, SlowHeadIsClosedAfterTheReadLimit) {
  std::vector<ServerRequest> seen;
  std::mutex mutex;
  ServerLimits limits;
  limits.head_timeout = 300ms;
  auto server = echo_server(limits, &seen, &mutex);
  const auto start = Clock::now();
  // The blank line that ends a head is missing and the client keeps its side open, so the server's
  // own limit has to end the wait.
  EXPECT_EQ(exchange(server->port(), "GET / HTTP/1.1\r\n"), "");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  // The ceiling is below the 5 s deadline in exchange, so passing shows that the server closed and
  // not that the client gave up.
  EXPECT_LT(took, 4s);
}

TEST(LoopbackServer, KeepAliveServesRequestsInTurn) {
  std::vector<ServerRequest> seen;
  std::mutex mutex;
  ServerLimits limits;
  limits.keep_alive = true;
  auto server = echo_server(limits, &seen, &mutex);
  // Both requests go out in one write, so bytes read beyond the first body must be kept for the
  // next request. Ending the write side lets the server finish after the second reply instead of
  // waiting for a third.
  const std::string reply = exchange(server->port(),
                                     "POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\n1"
                                     "POST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\n2",
                                     true);
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nPOST /a 1"
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nPOST /b 2");
}

TEST(LoopbackServer, StopEndsConnectionsThatAreWaiting) {
  std::atomic<bool> handler_ended{false};
  auto server = LoopbackServer::start(0, {}, [&](const ServerRequest&, TcpStream& stream, std::stop_token) {
    // Waits for more bytes that never come, until the server stops.
    ReadResult more = stream.read_some(10);
    // The read has no deadline and the client stays connected without sending more, so the stop is
    // what ends it, with a status of its own.
    handler_ended = more.status == IoStatus::stopped;
    return false;
  });
  ASSERT_TRUE(server);
  auto client = TcpStream::connect_loopback((*server)->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_all("GET / HTTP/1.1\r\n\r\n"));
  auto idle = TcpStream::connect_loopback((*server)->port());  // sends nothing at all
  ASSERT_TRUE(idle);
  // Gives the server time to have one connection inside the handler and the other waiting for a
  // head before the stop.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  (*server)->stop();
  EXPECT_LT(Clock::now() - start, 2s);
  // Checked right after stop returns, so stop has to wait for running handlers and not just signal
  // them.
  EXPECT_TRUE(handler_ended);
  EXPECT_EQ(client->read_some(10, deadline_after(5s)).status, IoStatus::eof);
  EXPECT_FALSE(TcpStream::connect_loopback((*server)->port()));
}

TEST(TcpConnectionServer, ConnectionsOverTheBoundAreClosedAtOnce) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener);
  std::mutex mutex;
  std::condition_variable changed;
  int served = 0;
  auto server = TcpConnectionServer::start(std::move(*listener), 1, [&](TcpStream& stream, std::stop_token) {
    {
      std::lock_guard lock(mutex);
      ++served;
    }
    changed.notify_all();
    (void)stream.write_all("hello\n");
    stream.read_some(1, deadline_after(10s));  // holds the slot until the client goes
  });
  auto first = TcpStream::connect_loopback(server->port());
  ASSERT_TRUE(first);
  // Reading the greeting first makes sure the only slot is taken before the second client
  // connects.
  EXPECT_EQ(first->read_line(100, deadline_after(5s)).data, "hello\n");
  auto second = TcpStream::connect_loopback(server->port());
  ASSERT_TRUE(second);
  // The second connect itself succeeds; the bound shows as a close without any bytes.
  EXPECT_EQ(second->read_some(10, deadline_after(5s)).status, IoStatus::eof);
  first->close();  // frees the slot
  bool third_served = false;
  // The slot is freed when the handler notices the close, at a moment the test cannot see, so it
  // tries up to 50 times with 20 ms between tries. A refused try reads no greeting.
  for (int attempt = 0; attempt < 50 && !third_served; ++attempt) {
    auto third = TcpStream::connect_loopback(server->port());
    ASSERT_TRUE(third);
    third_served = third->read_line(100, deadline_after(5s)).data == "hello\n";
    if (!third_served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(third_served);
  server->stop();
}

TEST(TcpConnectionServer, StopAcceptingFromAHandlerRefusesLaterConnections) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener);
  // The handler needs the server that is still being made from it, so it goes through this
  // pointer, which is set before any client connects.
  TcpConnectionServer* raw = nullptr;
  std::promise<void> admitted;
  // A bound of 0 does not shut everyone out: the client below is served.
  auto server = TcpConnectionServer::start(std::move(*listener), 0, [&](TcpStream& stream, std::stop_token) {
    // Like the relay: a token line of at most 200 bytes within a time limit.
    ReadResult line = stream.read_line(200, deadline_after(5s));
    if (line.data != "token\n") return;
    // Has to come before the promise is set, because the test checks accepting() once the promise
    // wakes it.
    raw->stop_accepting();
    admitted.set_value();
    // Bytes sent with the token line are kept for the next read.
    EXPECT_EQ(stream.buffered(), "{\"id\":1}\n");
    (void)stream.write_all(stream.read_line(1000).data);
  });
  raw = server.get();
  auto client = TcpStream::connect_loopback(server->port());
  ASSERT_TRUE(client);
  // Both lines go in one write so that the second may already be buffered when the first is read.
  ASSERT_TRUE(client->write_all("token\n{\"id\":1}\n"));
  admitted.get_future().wait();
  // The open connection still gets its reply after accepting has stopped; only new connects are
  // refused.
  EXPECT_EQ(client->read_line(100, deadline_after(5s)).data, "{\"id\":1}\n");
  EXPECT_FALSE(server->accepting());
  EXPECT_FALSE(TcpStream::connect_loopback(server->port()));
  server->stop();
}

TEST(TcpListener, BindsLoopbackAndReusesAPortInTimeWait) {
  // Port 0 lets the system pick a free port, which port() then reports.
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  // A second listener on the same port is refused while the first listens.
  auto twin = TcpListener::bind_loopback(port);
  ASSERT_FALSE(twin);
  // On Linux, error 98 means that the address is already in use.
  EXPECT_NE(twin.error().find("(os error 98)"), std::string::npos) << twin.error();
  {
    // The server side closes first, leaving its end in TIME_WAIT.
    auto client = TcpStream::connect_loopback(port);
    ASSERT_TRUE(client);
    auto accepted = listener->accept({}, deadline_after(5s));
    // The outer result tells of an error, and the inner one is empty when no connection came in
    // time.
    ASSERT_TRUE(accepted && accepted->has_value());
    (*accepted)->close();
    // Seeing the end here confirms that the server side closed before the client does at the end
    // of the block.
    EXPECT_EQ(client->read_some(1, deadline_after(5s)).status, IoStatus::eof);
  }
  listener->close();
  // On Linux a plain bind would be refused while a connection on the port is in TIME_WAIT, so this
  // passes only if the listener allows address reuse.
  EXPECT_TRUE(TcpListener::bind_loopback(port));
}

TEST(TcpListener, AcceptWakesOnStopAndDeadline) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener);
  auto timed = listener->accept({}, deadline_after(50ms));
  ASSERT_TRUE(timed);
  // A passed deadline is not an error: the result holds a value, and that value is empty.
  EXPECT_FALSE(timed->has_value());
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  // Without a deadline the stop request is all that can end this accept, as no client connects.
  auto stopped = listener->accept(source.get_token());
  // Joined before the checks, since leaving the test with a thread still joinable would end the
  // whole program.
  stopper.join();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->has_value());
}

}  // namespace
}  // namespace nimbrel
