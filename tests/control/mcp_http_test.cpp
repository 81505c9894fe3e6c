#include "control/http_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

std::string empty_response(std::string_view status, bool keep_alive) {
  return "HTTP/1.1 " + std::string(status) + "\r\ncontent-length: 0\r\nconnection: " +
         (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
}

const std::string kUnauthorized = empty_response("401 Unauthorized", false);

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
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].name, "click");
}

TEST(McpHttpEndpoint, AnswersOrClosesEachKindOfRequest) {
  struct Case {
    const char* label;
    std::string request;
    std::optional<std::string> response;  // none: closed without a response
    bool kept = false;                    // the connection serves the next request
  };
  const std::string ping = request_line(1, "ping");
  const Case cases[] = {
      {"no Authorization", post(ping, "Connection: keep-alive\r\n"), kUnauthorized},
      {"scheme in lower case", post(ping, "Authorization: bearer " + kToken + "\r\n"), kUnauthorized},
      {"blank before the colon", post(ping, "Authorization : Bearer " + kToken + "\r\n"), kUnauthorized},
      {"wrong token", post(ping, "Authorization: Bearer " + std::string(64, 'f') + "\r\n"), kUnauthorized},
      {"right token overridden by a later one",
       post(ping, kAuthorization + "authorization: Bearer " + std::string(64, 'f') + "\r\n"), kUnauthorized},
      {"unauthorized body is not read", "POST /mcp HTTP/1.1\r\nContent-Length: 100\r\n\r\n", kUnauthorized},
      {"unauthorized GET", "GET /mcp HTTP/1.1\r\n\r\n", kUnauthorized},
      {"authorized GET", "GET /mcp HTTP/1.1\r\n" + kAuthorization + "\r\n",
       empty_response("405 Method Not Allowed", true), true},
      {"method in lower case", "post /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: 0\r\n\r\n",
       empty_response("405 Method Not Allowed", true), true},
      {"empty body", post(""), empty_response("400 Bad Request", true), true},
      {"body not JSON", post("{\"id\":1,"), empty_response("400 Bad Request", true), true},
      {"chunked body", "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Transfer-Encoding: chunked\r\n\r\n", {}},
      {"Content-Length not a number", "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: 1x\r\n\r\n",
       {}},
      {"negative Content-Length", "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: -1\r\n\r\n", {}},
      {"empty Content-Length", "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length:\r\n\r\n", {}},
      {"Content-Length over 1 MiB",
       "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: 1048577\r\n\r\n", {}},
      {"Content-Length past 64 bits",
       "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Content-Length: 18446744073709551616\r\n\r\n", {}},
      {"header line without a colon", "POST /mcp HTTP/1.1\r\n" + kAuthorization + "Bad header\r\n\r\n", {}},
      {"blank line before the request line", "\r\n" + post(ping), {}},
      {"head over 16384 bytes", post(ping, kAuthorization + "X-Pad: " + std::string(16384, 'a') + "\r\n"), {}},
  };
  StandInEngine engine;
  HttpServer server(engine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TcpStream client = connect_to(server.port());
    send_bytes(client, c.request);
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

TEST(McpHttpEndpoint, ClosesAConnectionWhoseHeaderOrBodyIsLate) {
  StandInEngine engine;
  HttpServer server(engine, McpHttpLimits{std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  const std::string cases[] = {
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

TEST(McpHttpEndpoint, ServesAtMostSixteenConnectionsAtOnce) {
  StandInEngine engine;
  HttpServer server(engine);
  std::vector<TcpStream> open;
  for (std::size_t i = 0; i < kMcpHttpConnections; ++i) {
    open.push_back(connect_to(server.port()));
    send_bytes(open.back(), post(request_line(static_cast<int>(i), "ping")));
    ASSERT_EQ(read_response(open.back()), ok_response(ping_reply(static_cast<int>(i))));
  }
  TcpStream seventeenth = connect_to(server.port());
  EXPECT_EQ(rest_until_closed(seventeenth), "");

  // One of the sixteen ends (a 401 closes it); the next newcomer is served.
  send_bytes(open.front(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_response(open.front()), kUnauthorized);
  EXPECT_EQ(rest_until_closed(open.front()), "");
  open.front().close();  // as a client does on the end of the stream
  TcpStream next = connect_to(server.port());
  send_bytes(next, post(request_line(40, "ping")));
  EXPECT_EQ(read_response(next), ok_response(ping_reply(40)));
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
