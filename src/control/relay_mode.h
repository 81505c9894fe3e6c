#pragma once
// The `--screen-tools <port>` relay mode of the assistant's own executable. A
// local coding agent starts it as its MCP server over standard input and
// output; the relay connects to the run's loopback listener on that port,
// proves itself with the run access token from `NIMBREL_SCREEN_TOKEN`, and
// then copies bytes both ways between its standard input and output and the
// connection until the connection ends. It understands nothing of what it
// carries, has no window and no runtime: two plain threads and a blocking
// socket.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kScreenToolsFlag = "--screen-tools";
inline constexpr const char* kScreenTokenVariable = "NIMBREL_SCREEN_TOKEN";

// Blocks until the relay is over. Status 2 when the port argument or the
// token is unusable, 1 when nothing listens on the port or the token line
// cannot be sent, 0 once the connection has ended.
int run_screen_tools_bridge(std::string_view port_argument);

// An unsigned 16-bit decimal number: an optional leading "+", then digits only.
std::optional<std::uint16_t> parse_relay_port(std::string_view text);

}  // namespace nimbrel
