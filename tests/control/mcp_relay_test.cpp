#include "control/relay_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "control/mcp_connections.h"
#include "mcp_test_support.h"

namespace nimbrel {
namespace {

using namespace mcp_test;

// A bad port, a missing token and a token that is not UTF-8 all expect this one text, so it does
// not tell the caller which of them was wrong.
const std::string kOnlyNimbrel = "screen tools: only Nimbrel can start these\n";

// The relay child with these arguments after `--screen-tools`; the token is
// put in its environment, or left out when none.
ProcessOutput run_relay(std::vector<std::string> arguments, std::optional<std::string> token,
                        std::string_view input = "") {
  ProcessOptions options;
  options.argv = {NIMBREL_MCP_RELAY_CHILD, std::string(kScreenToolsFlag)};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  // A token inherited from the test's own environment would defeat the case that needs none. When
  // a token is given, the variable is in both lists and the set value has to win.
  options.remove_env = {kScreenTokenVariable};
  if (token) options.set_env = {{kScreenTokenVariable, *token}};
  auto child = Subprocess::start(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto output = child->communicate(input, std::chrono::milliseconds(kPatience));
  EXPECT_TRUE(output) << output.error();
  return output ? std::move(*output) : ProcessOutput{};
}

// A screen-tools listener served by serve_mcp_lines on its own thread.
struct Listener {
  explicit Listener(StandInEngine& engine) {
    auto bound = TcpListener::bind_loopback(0);
    EXPECT_TRUE(bound) << bound.error();
    // The port has to be read before the next statement moves the listener into the thread.
    port = bound->port();
    thread = std::jthread([listener = std::move(*bound), callback = engine.callback()](std::stop_token stop) mutable {
      serve_mcp_lines(std::move(listener), kToken, std::move(callback), stop);
    });
  }
  std::uint16_t port = 0;
  // Its destructor requests a stop and joins, so a test that leaves early still ends the serving
  // thread. The engine is declared before the Listener in each test and so outlives the callback.
  std::jthread thread;
};

TEST(RelayMode, ReadsThePortAsAnUnsigned16BitNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // One leading plus and leading zeros are accepted, blanks and hexadecimal are not. 65536 is one
  // above the largest 16-bit value and must give none, not wrap round to 0.
  const Case cases[] = {
      {"7000", 7000}, {"+7000", 7000}, {"0", 0},           {"007", 7},          {"65535", 65535},
      {"", {}},       {"+", {}},       {"-", {}},          {"-1", {}},          {"7000 ", {}},
      {" 7000", {}},  {"70000", {}},   {"65536", {}},      {"++7", {}},         {"0x1F", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_relay_port(c.text), c.port);
  }
}

TEST(RelayMode, RefusesToStartWithoutAPortOrToken) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"no port argument", {}, kToken},
      {"port with a trailing blank", {"7000 "}, kToken},
      {"negative port", {"-1"}, kToken},
      {"port too large", {"70000"}, kToken},
      {"no token", {"7000"}, std::nullopt},
      {"token not UTF-8", {"7000"}, std::string("\xff\xfe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessOutput output = run_relay(c.arguments, c.token);
    EXPECT_EQ(output.status.code, 2);
    EXPECT_EQ(output.stderr_bytes, kOnlyNimbrel);
    EXPECT_EQ(output.stdout_bytes, "");
  }
}

TEST(RelayMode, SaysNoTaskIsRunningWhenNothingListens) {
  std::uint16_t port = 0;
  {
    // The listener closes at the end of this block, which leaves a valid port number with nothing
    // behind it.
    auto listener = TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener) << listener.error();
    port = listener->port();
  }
  const ProcessOutput output = run_relay({std::to_string(port)}, kToken);
  EXPECT_EQ(output.status.code, 1);
  EXPECT_EQ(output.stderr_bytes, "screen tools: no task is running\n");
  EXPECT_EQ(output.stdout_bytes, "");
}

TEST(RelayMode, CarriesMessagesBothWaysAndDeliversRepliesAfterInputEnds) {
  StandInEngine engine;
  Listener listener(engine);
  // Standard input ends right after the two requests; the replies still come.
  const ProcessOutput output =
      run_relay({"+" + std::to_string(listener.port)}, kToken,
                request_line(1, "ping") + "\n" + request_line(2, "tools/call", kClickParams) + "\n");
  EXPECT_EQ(output.status.code, 0);
  EXPECT_EQ(output.stderr_bytes, "");
  EXPECT_EQ(output.stdout_bytes, ping_reply(1) + "\n" + click_reply(2) + "\n");
  // Two requests went in but the engine sees one, since ping is answered without it.
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].name, "click");
  listener.thread.join();  // the relay's end of input ended the served connection
}

TEST(RelayMode, RefusedTokenEndsTheRelayNormally) {
  // An empty token is not a missing one: the relay starts with it and exits with 0, not 2, and it
  // is the listener that refuses it.
  for (const std::string& token : {std::string(), std::string(64, 'f')}) {
    SCOPED_TRACE(token.empty() ? "empty token" : "wrong token");
    StandInEngine engine;
    Listener listener(engine);
    const ProcessOutput output = run_relay({std::to_string(listener.port)}, token, request_line(1, "ping") + "\n");
    EXPECT_EQ(output.status.code, 0);
    EXPECT_EQ(output.stderr_bytes, "");
    EXPECT_EQ(output.stdout_bytes, "");
    // The run is still waiting for its relay.
    TcpStream relay = connect_to(listener.port);
    send_bytes(relay, kToken + "\n" + request_line(3, "ping") + "\n");
    EXPECT_EQ(next_line(relay), ping_reply(3));
  }
}

}  // namespace
}  // namespace nimbrel
