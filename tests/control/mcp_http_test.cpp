#include "control/http_endpoint.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_churn.h"
#include "mcp_test_support.h"

namespace nimbrel {
namespace {

using namespace mcp_test;

const std::string kAuthorization = "Authorization: Bearer " + kToken + "\r\n";

std::string post(std::string_view body, std::string_view headers = kAuthorization, std::string_view path = "/mcp") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: keep-alive\r\n\r\n" + std::string(body);
}

std::string empty_response(std::string_view status, bool keep_alive, std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "content-length: 0\r\nconnection: " +
         (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
}

const std::string kUnauthorized = empty_response("401 Unauthorized", false, "www-authenticate: Bearer\r\n");
const std::string kNotAllowed = empty_response("405 Method Not Allowed", true, "allow: POST\r\n");
const std::string kBadHead = empty_response("400 Bad Request", false);

// A JSON-RPC error with id null under `status`.
std::string error_response(std::string_view status, int code, std::string_view message, bool keep_alive) {
  const std::string body = R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
                           R"("},"id":null,"jsonrpc":"2.0"})";
  return "HTTP/1.1 " + std::string(status) + "\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: " + (keep_alive ? "keep-alive" : "close") + "\r\n\r\n" +
         body;
}

// A 400 answer carrying a JSON-RPC error with id null.
std::string unaddressed_error(int code, std::string_view message) {
  return error_response("400 Bad Request", code, message, true);
}

const std::string kParseError = unaddressed_error(-32700, "Parse error");

// One whole response (head and content-length body); none when the
// connection ends first.
std::optional<std::string> read_response(TcpStream& stream) {
  ReadResult head = stream.read_until("\r\n\r\n", 65536, deadline_after(kPatience));
  EXPECT_NE(head.status, IoStatus::timed_out);
  if (head.status != IoStatus::ok || !head.data.ends_with("\r\n\r\n")) return std::nullopt;
  const std::string_view marker = "content-length: ";
  const std::size_t at = head.data.find(marker);
  if (at == std::string::npos) return head.data;
  std::size_t length = 0;
  std::from_chars(head.data.data() + at + marker.size(), head.data.data() + head.data.size(), length);
  ReadResult body = stream.read_exact(length, deadline_after(kPatience));
  return head.data + body.data;
}

TEST(McpHttpEndpoint, ServesRequestsOneAfterAnotherOnAConnection) {
  StandInEngine engine;
  HttpServer server(engine);
  TcpStream client = connect_to(server.port());
  // The client's own wish to close, the path and the host make no difference.
  send_bytes(client, post(request_line(1, "ping"), kAuthorization + "Connection: close\r\n"));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(1)));
  send_bytes(client, post(request_line(2, "tools/call", kClickParams), kAuthorization, "/"));
  EXPECT_EQ(read_response(client), ok_response(click_reply(2)));
  send_bytes(client, post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(read_response(client), empty_response("202 Accepted", true));
  // Content-Length with a plus sign, and the last of two Authorization headers counts.
  send_bytes(client, "POST /x HTTP/1.1\r\nAuthorization: Bearer wrong\r\n" + kAuthorization +
                         "Content-Length: +" + std::to_string(request_line(3, "ping").size()) + "\r\n\r\n" +
                         request_line(3, "ping"));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(3)));
  // Two requests in one write: the second is served from what was read past the first.
  send_bytes(client, post(request_line(4, "ping")) + post(request_line(5, "ping")));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(4)));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(5)));
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].name, "click");
}

// Each call runs on a thread of its own that gives the connection back when
// it has answered; ending that thread must never touch the connection, which
// by then is reading (or answering) the next request.
TEST(McpHttpEndpoint, AConnectionServesManyCallsInARow) {
  StandInEngine engine;
  HttpServer server(engine);
  TcpStream client = connect_to(server.port());
  for (int id = 1; id <= 1000; ++id) {
    send_bytes(client, post(request_line(id, "ping")));
    const auto response = read_response(client);
    ASSERT_EQ(response, ok_response(ping_reply(id))) << "call " << id;
  }
}

// Every request gets the answer the HTTP rules call for; one whose framing
// or head is faulty gets its refusal and the connection ends.
TEST(McpHttpEndpoint, AnswersEachKindOfRequest) {
  struct Case {
    const char* label;
    std::string request;
    std::optional<std::string> response;  // none: closed without a response
    bool kept = false;                    // the connection serves the next request
    bool end_sending = false;             // the client shuts its sending side after the request
  };
  const std::string ping = request_line(1, "ping");
  const std::string authorized_post = "POST /mcp HTTP/1.1\r\n" + kAuthorization;
  const auto typed_post = [&](std::string_view type) {
    return authorized_post + "Content-Type: " + std::string(type) + "\r\nContent-Length: " +
           std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  const std::string too_large = error_response("413 Content Too Large", -32600, kMessageTooLargeText, false);
  const Case cases[] = {
      {"no Authorization", post(ping, "Connection: keep-alive\r\n"), kUnauthorized},
      {"scheme in lower case", post(ping, "Authorization: bearer " + kToken + "\r\n"), kUnauthorized},
      {"wrong token", post(ping, "Authorization: Bearer " + std::string(64, 'f') + "\r\n"), kUnauthorized},
      {"right token overridden by a later one",
       post(ping, kAuthorization + "authorization: Bearer " + std::string(64, 'f') + "\r\n"), kUnauthorized},
      {"unauthorized body is not read", "POST /mcp HTTP/1.1\r\nContent-Length: 100\r\n\r\n", kUnauthorized},
      {"unauthorized GET", "GET /mcp HTTP/1.1\r\n\r\n", kUnauthorized},
      {"authorized GET", "GET /mcp HTTP/1.1\r\n" + kAuthorization + "\r\n", kNotAllowed, true},
      {"method in lower case", "post /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: 0\r\n\r\n",
       kNotAllowed, true},
      {"empty body", post(""), kParseError, true},
      {"body not JSON", post("{\"id\":1,"), kParseError, true},
      {"body not UTF-8", post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}"), kParseError, true},
      {"no Content-Type", authorized_post + "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       ok_response(ping_reply(1)), true},
      {"Content-Type with a charset", typed_post("Application/JSON; charset=utf-8"), ok_response(ping_reply(1)), true},
      {"Content-Type text/plain", typed_post("text/plain"),
       error_response("415 Unsupported Media Type", -32600, kNotJsonContentText, true), true},
      {"Content-Type form", typed_post("application/x-www-form-urlencoded"),
       error_response("415 Unsupported Media Type", -32600, kNotJsonContentText, true), true},
      {"blank lines before the request line", "\r\n\n" + post(ping), ok_response(ping_reply(1)), true},
      {"bare LF line ends",
       "POST /mcp HTTP/1.1\nAuthorization: Bearer " + kToken + "\nContent-Length: " + std::to_string(ping.size()) +
           "\n\n" + ping,
       ok_response(ping_reply(1)), true},
      // The framing cannot be trusted: refused, and the connection ends.
      {"chunked body", authorized_post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       empty_response("501 Not Implemented", false)},
      {"chunked body, unauthorized", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       empty_response("501 Not Implemented", false)},
      {"a coding not ending in chunked", authorized_post + "Transfer-Encoding: chunked, gzip\r\n\r\n", kBadHead},
      {"Transfer-Encoding beside Content-Length",
       authorized_post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kBadHead},
      {"Content-Length not a number", authorized_post + "Content-Length: 1x\r\n\r\n", kBadHead},
      {"negative Content-Length", authorized_post + "Content-Length: -1\r\n\r\n", kBadHead},
      {"empty Content-Length", authorized_post + "Content-Length:\r\n\r\n", kBadHead},
      {"Content-Length past 64 bits", authorized_post + "Content-Length: 18446744073709551616\r\n\r\n", kBadHead},
      {"Content-Length over 1 MiB", authorized_post + "Content-Length: 1048577\r\n\r\n", too_large},
      {"head over 16384 bytes", post(ping, kAuthorization + "X-Pad: " + std::string(16384, 'a') + "\r\n"),
       empty_response("431 Request Header Fields Too Large", false)},
      {"body cut short by the client", authorized_post + "Content-Length: 10\r\n\r\n{\"id\"", kBadHead, false,
       true},
      {"head cut short by the client", authorized_post + "Content-Le", kBadHead, false, true},
      // The request line must be method, target and version.
      {"request line without a version", "POST /mcp\r\n" + kAuthorization + "\r\n", kBadHead},
      {"request line with two blanks", "POST  /mcp HTTP/1.1\r\n" + kAuthorization + "\r\n", kBadHead},
      {"request line with a tab", "POST\t/mcp HTTP/1.1\r\n" + kAuthorization + "\r\n", kBadHead},
      {"NUL in the request line", std::string("POST /m\0cp HTTP/1.1\r\n\r\n", 23), kBadHead},
      {"a version that is no HTTP version", "POST /mcp HTCPCP/1.0\r\n" + kAuthorization + "\r\n", kBadHead},
      {"HTTP/2.0", "POST /mcp HTTP/2.0\r\n" + kAuthorization + "\r\n",
       empty_response("505 HTTP Version Not Supported", false)},
      // A header line that is no field line is refused before the token, the
      // origin or the body is looked at, and the connection ends.
      {"header line without a colon", authorized_post + "Bad header\r\n\r\n", kBadHead},
      {"header line not UTF-8", post(ping, kAuthorization + "X-Note: \xff\r\n"), kBadHead},
      {"blank before the colon of Authorization", post(ping, "Authorization : Bearer " + kToken + "\r\n"),
       kBadHead},
      {"blank before the colon of Host", post(ping, kAuthorization + "Host : 127.0.0.1\r\n"), kBadHead},
      {"blank before the colon of Transfer-Encoding",
       authorized_post + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kBadHead},
      {"tab before the colon", post(ping, kAuthorization + "Content-Length\t: 3\r\n"), kBadHead},
      {"a line folded onto the one before", post(ping, kAuthorization + "X-Note: a\r\n folded\r\n"), kBadHead},
      {"a line folded with a tab", post(ping, kAuthorization + "X-Note: a\r\n\tfolded\r\n"), kBadHead},
      {"NUL in a header value", post(ping, kAuthorization + std::string("X-Note: a\0b\r\n", 13)), kBadHead},
      {"NUL in a header name", post(ping, kAuthorization + std::string("X-N\0te: ab\r\n", 13)), kBadHead},
      {"NUL in a line without a colon", post(ping, kAuthorization + std::string("X\0\r\n", 4)), kBadHead},
      {"bare CR in a header value", post(ping, kAuthorization + "X-Note: a\rb\r\n"), kBadHead},
      {"a stray character in a header name", post(ping, kAuthorization + "X(Note): a\r\n"), kBadHead},
      {"two Content-Length headers", post(ping, kAuthorization + "content-length: 999\r\n"), kBadHead},
      {"two equal Content-Length headers",
       post(ping, kAuthorization + "Content-Length: " + std::to_string(ping.size()) + "\r\n"), kBadHead},
      {"nothing but blank lines, then the end", "\r\n\r\n", {}, false, true},
  };
  StandInEngine engine;
  HttpServer server(engine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TcpStream client = connect_to(server.port());
    send_bytes(client, c.request);
    if (c.end_sending) client.shutdown_write();
    EXPECT_EQ(read_response(client), c.response);
    if (c.kept) {
      send_bytes(client, post(request_line(2, "ping")));
      EXPECT_EQ(read_response(client), ok_response(ping_reply(2)));
    } else {
      EXPECT_EQ(rest_until_closed(client), "");
    }
  }
  EXPECT_TRUE(engine.calls().empty());
}

TEST(McpHttpEndpoint, TakesABodyOfExactlyOneMebibyte) {
  StandInEngine engine;
  HttpServer server(engine);
  std::string body = request_line(1, "ping");
  body.resize(kMcpHttpBodyBytes, ' ');
  TcpStream client = connect_to(server.port());
  send_bytes(client, post(body));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(1)));
}

TEST(McpHttpEndpoint, ClosesAConnectionWhoseRequestIsLate) {
  StandInEngine engine;
  HttpServer server(engine, McpHttpLimits{std::chrono::milliseconds(200)});
  const std::string cases[] = {
      "",
      "POST /mcp HTTP/1.1\r\n",
      "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: 10\r\n\r\n{\"id\"",
  };
  for (const auto& request : cases) {
    TcpStream client = connect_to(server.port());
    send_bytes(client, request);
    EXPECT_EQ(rest_until_closed(client), "");
  }
}

TEST(McpHttpEndpoint, OneMessageAtATimeAcrossConnections) {
  StandInEngine engine;
  engine.hold();
  HttpServer server(engine);
  TcpStream caller = connect_to(server.port());
  send_bytes(caller, post(request_line(1, "tools/call", kClickParams)));
  engine.wait_for_calls(1);

  TcpStream pinger = connect_to(server.port());
  send_bytes(pinger, post(request_line(2, "ping")));
  EXPECT_TRUE(quiet_for(pinger, std::chrono::milliseconds(300)));

  engine.release();
  EXPECT_EQ(read_response(caller), ok_response(click_reply(1)));
  EXPECT_EQ(read_response(pinger), ok_response(ping_reply(2)));
}

TEST(McpHttpEndpoint, AKeptAliveConnectionOutlastsThirtyTwoIdleNewcomers) {
  StandInEngine engine;
  HttpServer server(engine);
  TcpStream agent = connect_to(server.port());
  send_bytes(agent, post(request_line(1, "tools/call", kClickParams)));
  EXPECT_EQ(read_response(agent), ok_response(click_reply(1)));
  std::vector<TcpStream> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(connect_to(server.port()));
  // Sixteen places, one the agent's: silent newcomers take none, so neither
  // the agent's connection nor any of them is closed.
  send_bytes(agent, post(request_line(2, "ping")));
  EXPECT_EQ(read_response(agent), ok_response(ping_reply(2)));
  // Newcomers that ask are served too: fifteen take the free places, the
  // next takes the place of the kept-alive agent.
  std::vector<TcpStream> askers;
  for (int i = 0; i < 16; ++i) {
    askers.push_back(connect_to(server.port()));
    send_bytes(askers.back(), post(request_line(3 + i, "ping")));
    EXPECT_EQ(read_response(askers.back()), ok_response(ping_reply(3 + i))) << i;
  }
  EXPECT_EQ(rest_until_closed(agent), "");
  for (int i = 0; i < 32; ++i) EXPECT_EQ(idle[i].read_some(1024, deadline_after(std::chrono::milliseconds(100))).status, IoStatus::timed_out) << i;
}

TEST(McpHttpEndpoint, AnswersEveryRequestWhileSilentConnectionsFloodThePort) {
  StandInEngine engine;
  HttpServer server(engine);
  testing::ConnectionChurn churn(server.port());
  ASSERT_TRUE(churn.wait_for(1000, kPatience));
  // 200 requests, each on a new connection, from four callers at once;
  // every tenth sent 200 ms after its connect, as on a busy machine. Every
  // request sent is answered; on a machine too busy to take the flood in,
  // the system may refuse a connection before the server sees it (counted
  // apart).
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < 4; ++caller) {
      callers.emplace_back([&, caller] {
        for (int i = 0; i < 50; ++i) {
          const int id = caller * 50 + i;
          auto client = TcpStream::connect_loopback(server.port());
          if (!client) continue;
          ++sent;
          if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (!client->write_all(post(request_line(id, "ping")))) continue;
          if (read_response(*client) == ok_response(ping_reply(id))) ++answered;
        }
      });
    }
  }
  const double rate = churn.stop();
  std::printf("silent connections opened: %.0f a second; connections the system refused: %d\n", rate, 200 - sent);
  EXPECT_GE(sent, 100);
  EXPECT_EQ(answered, sent);
}

// A request that has come is answered without working through the silent
// connections queued ahead of it: working through them in turn closed all
// but a few before the answer. The intake runs while they are opened, and
// each newcomer past its grace takes the place of the oldest silent one, so
// on a slow machine many are closed before the request is even sent: only
// those still open then count. How many the intake drops while the request
// waits depends on the machine's speed too, hence the margin.
TEST(McpHttpEndpoint, AnswersARequestBehindManySilentConnectionsAtOnce) {
  const std::size_t count = std::min<std::size_t>(1500, testing::raise_open_file_limit() / 8);
  StandInEngine engine;
  HttpServer server(engine);
  testing::SilentConnections silent(server.port(), count);
  ASSERT_EQ(silent.opened(), count);
  const std::size_t closed_before = silent.closed_by_server();
  TcpStream client = connect_to(server.port());
  send_bytes(client, post(request_line(1, "ping")));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(1)));
  const std::size_t closed_while_waiting = silent.closed_by_server() - closed_before;
  EXPECT_LT(closed_while_waiting, (count - closed_before) * 9 / 10) << closed_before << " closed before the request";
}

// Connections that send half a request line and stall hold no place a real
// request needs: it is answered long before their time for a whole request
// runs out.
TEST(McpHttpEndpoint, AnswersARequestBehindConnectionsStalledInTheirRequestLine) {
  StandInEngine engine;
  HttpServer server(engine, McpHttpLimits{std::chrono::milliseconds(300'000)});
  std::vector<TcpStream> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(connect_to(server.port()));
    send_bytes(stalled.back(), "POST /mc");
  }
  TcpStream client = connect_to(server.port());
  send_bytes(client, post(request_line(1, "ping")));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(1)));
}

// Twice as many newcomers as there are places, each with a request, while a
// call holds the request lock: the first fifteen take the free places, the
// rest wait for a place however long the call takes, even past their time
// for a whole request (which they have sent, at once or in two pieces).
TEST(McpHttpEndpoint, ABusyConnectionIsNeverDroppedForNewcomers) {
  struct Case {
    std::chrono::milliseconds request_time;
    std::chrono::milliseconds call_time;  // how long the call holds the lock
    bool in_pieces = false;               // every head is sent before any body
    std::size_t body_bytes = 0;           // bodies padded to this size, more than a socket holds unread
  };
  const Case cases[] = {
      {std::chrono::milliseconds(30'000), std::chrono::milliseconds(0)},
      {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)},
      {std::chrono::milliseconds(200), std::chrono::milliseconds(1000), true},
      {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), false, kMcpHttpBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.request_time.count() << (c.in_pieces ? " in pieces" : "") << " "
                                      << c.body_bytes);
    StandInEngine engine;
    engine.hold();
    HttpServer server(engine, McpHttpLimits{c.request_time});
    TcpStream caller = connect_to(server.port());
    send_bytes(caller, post(request_line(1, "tools/call", kClickParams)));
    engine.wait_for_calls(1);
    std::vector<TcpStream> askers;
    askers.reserve(2 * kMcpHttpConnections);
    std::vector<std::string> bodies;
    // A request larger than the socket holds is sent whole only as the server reads it.
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < 2 * kMcpHttpConnections; ++i) {
      askers.push_back(connect_to(server.port()));
      std::string body = request_line(static_cast<int>(2 + i), "ping");
      if (c.body_bytes > 0) body.resize(c.body_bytes, ' ');
      const std::string request = post(body);
      if (c.body_bytes > 0) {
        senders.emplace_back([&stream = askers.back(), request] { send_bytes(stream, request); });
        continue;
      }
      const std::size_t head = c.in_pieces ? request.find("\r\n\r\n") + 4 : request.size();
      send_bytes(askers.back(), request.substr(0, head));
      bodies.push_back(request.substr(head));
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (!bodies[i].empty()) send_bytes(askers[i], bodies[i]);
    }
    if (c.call_time.count() > 0) {
      EXPECT_TRUE(quiet_for(askers.back(), c.call_time));
    }
    engine.release();
    EXPECT_EQ(read_response(caller), ok_response(click_reply(1)));
    for (std::size_t i = 0; i < askers.size(); ++i) {
      EXPECT_EQ(read_response(askers[i]), ok_response(ping_reply(static_cast<int>(2 + i)))) << i;
    }
  }
}

// A client that sends many requests one after the other before it reads
// their answers: once the answers fill the sockets, each refusal still goes
// out whole and the connection serves the next request.
TEST(McpHttpEndpoint, AnswersEveryRequestOfAPeerSlowToReadItsAnswers) {
  StandInEngine engine;
  HttpServer server(engine);
  TcpStream client = connect_to(server.port());
  constexpr int kRequests = 60'000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /mcp HTTP/1.1\r\n" + kAuthorization + "\r\n";
  std::jthread writer([&] { (void)client.write_all(requests); });
  // Nothing is read until the answers stop coming: they fill the sockets
  // long before the last request is answered.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  int waiting = 0;
  for (int still = 0; still < 20 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = waiting;
    ::ioctl(client.fd(), FIONREAD, &waiting);
    still = waiting > 0 && waiting == before ? still + 1 : 0;
  }
  for (int i = 0; i < kRequests; ++i) {
    const auto response = read_response(client);
    ASSERT_EQ(response, kNotAllowed) << "request " << i;
  }
}

TEST(McpHttpEndpoint, RefusesForeignOriginsAndHostsBeforeTheToken) {
  struct Case {
    const char* label;
    std::string headers;
    bool refused;
  };
  const Case cases[] = {
      {"a web page elsewhere", "Origin: http://evil.example\r\n", true},
      {"a rebound host name", "Host: evil.example.com\r\nOrigin: http://evil.example.com\r\n", true},
      {"a foreign Host alone", "Host: evil.example:8080\r\n", true},
      {"the opaque origin of a sandboxed page", "Origin: null\r\n", true},
      {"a loopback name as a subdomain", "Origin: http://localhost.evil.example\r\n", true},
      {"localhost on any port", "Origin: http://localhost:1234\r\n", false},
      {"127.0.0.1 over https", "Origin: https://127.0.0.1:9\r\n", false},
      {"IPv6 loopback", "Host: [::1]:8080\r\nOrigin: http://[::1]:8080\r\n", false},
      {"names in capitals", "Host: LOCALHOST:1\r\nOrigin: HTTP://LocalHost\r\n", false},
  };
  StandInEngine engine;
  HttpServer server(engine);
  const std::string ping = request_line(1, "ping");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // post() names Host 127.0.0.1 first; a later Host header overrides it.
    for (const std::string& token_line : {kAuthorization, std::string()}) {
      TcpStream client = connect_to(server.port());
      send_bytes(client, post(ping, token_line + c.headers));
      const auto response = read_response(client);
      if (c.refused) {
        EXPECT_EQ(response, empty_response("403 Forbidden", false));
        EXPECT_EQ(rest_until_closed(client), "");
      } else {
        EXPECT_EQ(response, token_line.empty() ? kUnauthorized : ok_response(ping_reply(1)));
      }
    }
  }
  EXPECT_TRUE(engine.calls().empty());
}

TEST(McpHttpEndpoint, AnswersABatchWithOneErrorObject) {
  StandInEngine engine;
  HttpServer server(engine);
  TcpStream client = connect_to(server.port());
  send_bytes(client, post("[" + request_line(1, "tools/call", kClickParams) + "," + request_line(2, "ping") + "]"));
  const std::string error =
      R"({"error":{"code":-32600,"message":"Batches are not supported."},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(read_response(client), "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: " +
                                       std::to_string(error.size()) + "\r\nconnection: keep-alive\r\n\r\n" + error);
  EXPECT_TRUE(engine.calls().empty()) << "nothing in the batch is carried out";
  send_bytes(client, post(request_line(3, "ping")));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(3)));
}

// Every message gets an answer its sender can match: an error under its own
// id when it has one, an error with id null when it has none, and 202 only
// for what needs no answer (a notification, a response).
TEST(McpHttpEndpoint, AnswersEveryMessageItCannotServeWithAnError) {
  struct Case {
    const char* label;
    std::string body;
    std::string response;
  };
  const std::string invalid = unaddressed_error(-32600, "Invalid Request");
  const auto error_for = [](std::string_view id) {
    return ok_response(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":)" + std::string(id) +
                       R"(,"jsonrpc":"2.0"})");
  };
  const Case cases[] = {
      {"an empty object", "{}", invalid},
      {"a string", R"("hi")", invalid},
      {"a number", "5", invalid},
      {"null", "null", invalid},
      {"a method that is no string, no id", R"({"jsonrpc":"2.0","method":5})", invalid},
      {"an id of null and no method", R"({"jsonrpc":"2.0","id":null})", invalid},
      {"a method that is no string", R"({"jsonrpc":"2.0","id":1,"method":5})", error_for("1")},
      {"an id and nothing else", R"({"jsonrpc":"2.0","id":"a"})", error_for(R"("a")")},
      {"a method of null", R"({"jsonrpc":"2.0","id":0,"method":null})", error_for("0")},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
       empty_response("202 Accepted", true)},
      {"a response", R"({"jsonrpc":"2.0","id":7,"result":{}})", empty_response("202 Accepted", true)},
      {"an error response", R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"x"}})",
       empty_response("202 Accepted", true)},
      // An id that cannot be answered under, or one in doubt, gets id null.
      {"an id of null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid},
      {"an id of true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid},
      {"an id that is an object", R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", invalid},
      {"an id with a fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", invalid},
      {"an id beyond 64 bits", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", invalid},
      {"the id named twice", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", invalid},
      {"an empty batch", "[]", unaddressed_error(-32600, "Batches are not supported.")},
      // A usable id gets its error under that id.
      {"no jsonrpc", R"({"id":3,"method":"ping"})", error_for("3")},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":"x","method":"ping"})", error_for(R"("x")")},
      {"params a number", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":4})", error_for("4")},
      {"params an array", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[]})",
       ok_response(R"({"error":{"code":-32602,"message":"Invalid params"},"id":5,"jsonrpc":"2.0"})")},
      {"an id of 2^63", R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})",
       ok_response(R"({"id":9223372036854775808,"jsonrpc":"2.0","result":{}})")},
      {"an extra member", R"({"jsonrpc":"2.0","id":6,"method":"ping","x":[]})", ok_response(ping_reply(6))},
  };
  StandInEngine engine;
  HttpServer server(engine);
  TcpStream client = connect_to(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    send_bytes(client, post(c.body));
    EXPECT_EQ(read_response(client), c.response);
  }
  // The connection still serves requests after all of them.
  send_bytes(client, post(request_line(2, "ping")));
  EXPECT_EQ(read_response(client), ok_response(ping_reply(2)));
  EXPECT_TRUE(engine.calls().empty());
}

TEST(McpHttpEndpoint, StopClosesEveryConnectionAndDropsTheCallInProgress) {
  StandInEngine engine;
  engine.hold();
  HttpServer server(engine);
  TcpStream idle = connect_to(server.port());
  send_bytes(idle, post(request_line(1, "ping")));
  EXPECT_EQ(read_response(idle), ok_response(ping_reply(1)));
  TcpStream caller = connect_to(server.port());
  send_bytes(caller, post(request_line(2, "tools/call", kClickParams)));
  engine.wait_for_calls(1);

  server.stop();
  EXPECT_EQ(rest_until_closed(idle), "");
  EXPECT_EQ(rest_until_closed(caller), "");
  engine.release();
  server.wait_until_ended();
  EXPECT_FALSE(TcpStream::connect_loopback(server.port()));
}

}  // namespace
}  // namespace nimbrel

