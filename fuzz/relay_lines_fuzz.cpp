// The relayed screen-tools connection of a local agent, line by line: the
// first line is the token line (and, for the relay child, its port
// argument), every later line one MCP message, answered as the line
// connection answers it.
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "control/mcp_server.h"
#include "control/relay_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const nimbrel::ScreenToolEngine engine = [](std::string_view, const nlohmann::json&) {
    return nimbrel::ActionOutcome::error("done");
  };
  auto next_line = [&text] {
    const std::size_t lf = text.find('\n');
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    return line;
  };
  const std::string_view token_line = next_line();
  (void)nimbrel::run_token_matches(nimbrel::trim_end(token_line), "t0ken");
  (void)nimbrel::parse_relay_port(token_line);
  while (!text.empty()) {
    const std::string_view line = next_line();
    if (!nimbrel::utf8_valid(line)) break;
    if (auto message = nimbrel::parse_mcp_message(line)) {
      if (auto reply = nimbrel::handle_mcp_request(engine, *message)) (void)nimbrel::mcp_reply_text(*reply);
    }
  }
  return 0;
}
