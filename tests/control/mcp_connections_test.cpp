#include "control/mcp_connections.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection_churn.h"
#include "mcp_test_support.h"

namespace nimbrel {
namespace {

using namespace mcp_test;

// Connected and admitted: the ping after the token line is answered.
void expect_served(TcpStream& relay) {
  send_bytes(relay, request_line(90, "ping") + "\n");
  EXPECT_EQ(next_line(relay), ping_reply(90));
}

TEST(RelayedConnections, TokenAndFirstMessageInOneWriteAreBothUsed) {
  StandInEngine engine;
  LineServer server(engine);
  TcpStream relay = connect_to(server.port());
  send_bytes(relay, kToken + "\n" + request_line(1, "tools/call", kClickParams) + "\n");
  EXPECT_EQ(next_line(relay), click_reply(1));
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].name, "click");

  // Served: the port takes no further connections.
  EXPECT_FALSE(TcpStream::connect_loopback(server.port()));

  // The relay goes away: the serving task ends.
  relay.close();
  server.wait_until_ended();
}

TEST(RelayedConnections, AdmitsOnlyTheExactTokenWithinTheFirst200Bytes) {
  struct Case {
    const char* label;
    std::string first_bytes;
    bool close_after = false;  // the relay ends its side after the bytes
    bool admitted = false;
  };
  const Case cases[] = {
      {"line feed", kToken + "\n", false, true},
      {"carriage return and line feed", kToken + "\r\n", false, true},
      {"trailing blanks and an ideographic space", kToken + " \t\u3000\n", false, true},
      {"white space beyond the 200th byte", kToken + std::string(300, ' ') + "\n", false, true},
      {"blank before the token", " " + kToken + "\n", false, false},
      {"other text after the token", kToken + " x\n", false, false},
      {"token in upper case", std::string(64, 'A') + "\n", false, false},
      {"token cut short", kToken.substr(0, 63) + "\n", false, false},
      {"overlong first line", std::string(250, 'x') + "\n", false, false},
      {"token then invalid UTF-8", kToken + "\xff\n", false, false},
      {"closed before anything", "", true, false},
      {"closed before the line ended", "abc", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StandInEngine engine;
    LineServer server(engine);
    TcpStream relay = connect_to(server.port());
    send_bytes(relay, c.first_bytes);
    if (c.close_after) relay.shutdown_write();
    if (c.admitted) {
      expect_served(relay);  // the rest past 200 bytes was a blank line, skipped
    } else {
      EXPECT_EQ(rest_until_closed(relay), "");
      // Still accepting: the right relay is served after a refused one.
      TcpStream next = connect_to(server.port());
      send_bytes(next, kToken + "\n");
      expect_served(next);
    }
    EXPECT_TRUE(engine.calls().empty());
  }
}

TEST(RelayedConnections, SilentConnectionIsClosedAtTheTimeLimit) {
  StandInEngine engine;
  LineServer server(engine, RelayLimits{std::chrono::milliseconds(200)});
  TcpStream silent = connect_to(server.port());
  EXPECT_EQ(rest_until_closed(silent), "");
  TcpStream relay = connect_to(server.port());
  send_bytes(relay, kToken + "\n");
  expect_served(relay);
}

// Many connections that never send their token line do not keep the relay
// from being admitted and served.
TEST(RelayedConnections, ARelayBehindManySilentConnectionsIsServed) {
  const std::size_t count = std::min<std::size_t>(1000, testing::raise_open_file_limit() / 8);
  StandInEngine engine;
  LineServer server(engine);
  testing::SilentConnections silent(server.port(), count);
  ASSERT_EQ(silent.opened(), count);
  TcpStream relay = connect_to(server.port());
  send_bytes(relay, kToken + "\n");
  expect_served(relay);
}

// A relay child that sends its token a moment after connecting (its process
// was not running) is served however many silent connections come after it.
TEST(RelayedConnections, ARelayWhoseTokenComesLateIsServedWhileSilentConnectionsFloodThePort) {
  StandInEngine engine;
  LineServer server(engine);
  testing::ConnectionChurn churn(server.port());
  ASSERT_TRUE(churn.wait_for(1000, kPatience));
  TcpStream relay = connect_to(server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  send_bytes(relay, kToken + "\n");
  expect_served(relay);
}

// Silent connections until the process may open no more do not end the
// listening: a relay that connects once a few descriptors are free again is
// served.
TEST(RelayedConnections, ARelayBehindMoreSilentConnectionsThanTheProcessMayOpenIsServed) {
  testing::raise_open_file_limit();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  StandInEngine engine;
  LineServer server(engine);
  // The relay's end is made while there are descriptors to spare: the relay
  // is another process, while here the server shares this process's
  // descriptors and takes in what the process frees as soon as it is freed.
  const int relay_end = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(relay_end, 0);
  TcpStream relay(relay_end);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  constexpr std::size_t kSilent = 300;
  // Room for the silent connections' own ends and 64 more descriptors.
  rlimit lowered = before;
  lowered.rlim_cur = open_now + kSilent + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    std::optional<testing::SilentConnections> few(std::in_place, server.port(), 4);
    // Stops short where the process runs out of descriptors: the server holds
    // the other ends of those it has taken in.
    testing::SilentConnections silent(server.port(), kSilent);
    ASSERT_GT(silent.opened(), kSilent / 2);
    few.reset();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(relay_end, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    send_bytes(relay, kToken + "\n");
    expect_served(relay);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(RelayedConnections, ServesMessagesInOrderAndAnswersWhatIsNotJsonWithAnError) {
  StandInEngine engine;
  LineServer server(engine);
  TcpStream relay = connect_to(server.port());
  send_bytes(relay, kToken + "\n" +
                        "\n"
                        " \r\n"
                        "{\"id\":1,\"method\"\n"
                        "{\"id\":8,\"method\":\"ping\"} {\"id\":9,\"method\":\"ping\"}\n"
                        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
                        request_line(1, "ping") + "\r\n" + request_line(2, "tools/call", kClickParams) + "\n" +
                        request_line(3, "resources/list") + "\n");
  // Blank lines are no messages; broken JSON gets a parse error with id null.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(next_line(relay), parse_error);
  EXPECT_EQ(next_line(relay), parse_error);
  EXPECT_EQ(next_line(relay), ping_reply(1));
  EXPECT_EQ(next_line(relay), click_reply(2));
  EXPECT_EQ(next_line(relay),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(engine.calls().size(), 1u);

  // A line that is not UTF-8 ends the connection, and with it the serving task.
  send_bytes(relay, "{\"id\":4,\"method\":\"\xff\"}\n" + request_line(5, "ping") + "\n");
  EXPECT_EQ(rest_until_closed(relay), "");
  server.wait_until_ended();
}

// Every message the line connection cannot serve gets a JSON-RPC error, with
// its id where it has one and id null where it has none; never silence.
TEST(RelayedConnections, AnswersEveryMessageItCannotServeWithAnError) {
  StandInEngine engine;
  LineServer server(engine);
  TcpStream relay = connect_to(server.port());
  const auto error = [](int code, std::string_view text, std::string_view id) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(text) + R"("},"id":)" +
           std::string(id) + R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"{}", error(-32600, "Invalid Request", "null")},
      {R"("hi")", error(-32600, "Invalid Request", "null")},
      {"42", error(-32600, "Invalid Request", "null")},
      {R"({"id":1,"method":5})", error(-32600, "Invalid Request", "1")},
      {R"({"id":null,"method":5})", error(-32600, "Invalid Request", "null")},
      {R"({"id":2.5})", error(-32600, "Invalid Request", "null")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error(-32600, "Invalid Request", "null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error(-32600, "Invalid Request", "null")},
      {R"({"jsonrpc":"2.0","id":5,"id":6,"method":"ping"})", error(-32600, "Invalid Request", "null")},
      {R"({"id":5,"method":"ping"})", error(-32600, "Invalid Request", "5")},
      {R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", error(-32600, "Batches are not supported.", "null")},
      {"[]", error(-32600, "Batches are not supported.", "null")},
      {"not json", error(-32700, "Parse error", "null")},
  };
  for (const Case& c : cases) {
    send_bytes(relay, (&c == &cases.front() ? kToken + "\n" : std::string()) + c.line + "\n");
    EXPECT_EQ(next_line(relay), c.reply) << c.line;
  }
  // Notifications and responses are taken without a reply: the next line
  // answered is the ping after them.
  send_bytes(relay, std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})") + "\n" +
                        R"({"jsonrpc":"2.0","id":7,"result":{}})" + "\n" + request_line(4, "ping") + "\n");
  EXPECT_EQ(next_line(relay), ping_reply(4));
  EXPECT_TRUE(engine.calls().empty());
}

TEST(RelayedConnections, AMessageLongerThanTheLimitEndsTheConnection) {
  // 17 MiB without a line feed: the server stops at the limit and closes,
  // without waiting for the rest or answering anything.
  StandInEngine engine;
  LineServer server(engine);
  TcpStream relay = connect_to(server.port());
  send_bytes(relay, kToken + "\n" + request_line(1, "ping") + "\n");
  EXPECT_EQ(next_line(relay), ping_reply(1));
  std::thread writer([&relay] { (void)relay.write_all("{\"id\":2,\"x\":\"" + std::string(17 << 20, 'x')); });
  server.wait_until_ended();
  relay.shutdown_both();
  writer.join();
  EXPECT_TRUE(engine.calls().empty());
}

TEST(RelayedConnections, OtherConnectionsAreClosedOnceARelayIsAdmitted) {
  StandInEngine engine;
  LineServer server(engine);
  TcpStream second = connect_to(server.port());
  TcpStream third = connect_to(server.port());
  send_bytes(third, kToken.substr(0, 10));
  TcpStream first = connect_to(server.port());
  send_bytes(first, kToken + "\n");
  expect_served(first);
  EXPECT_EQ(rest_until_closed(second), "");
  EXPECT_EQ(rest_until_closed(third), "");
  expect_served(first);
  first.close();  // the served connection ends, and so does the serving task
  server.wait_until_ended();
}

TEST(RelayedConnections, StopClosesTheConnectionAndDropsTheCallInProgress) {
  StandInEngine engine;
  engine.hold();
  LineServer server(engine);
  TcpStream relay = connect_to(server.port());
  send_bytes(relay, kToken + "\n" + request_line(1, "tools/call", kClickParams) + "\n");
  engine.wait_for_calls(1);
  server.stop();
  EXPECT_EQ(rest_until_closed(relay), "");  // closed while the call still runs
  engine.release();
  server.wait_until_ended();
}

TEST(RelayedConnections, StopWhileAcceptingClosesTheListener) {
  StandInEngine engine;
  LineServer server(engine);
  TcpStream checking = connect_to(server.port());  // a check in progress ends too
  server.stop();
  server.wait_until_ended();
  EXPECT_EQ(rest_until_closed(checking), "");
  EXPECT_FALSE(TcpStream::connect_loopback(server.port()));
}

}  // namespace
}  // namespace nimbrel
