#include "control/mcp_connections.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "net/line_reader.h"
#include "net/request_intake.h"

namespace nimbrel {

namespace {

// The length of the token line at the start of `bytes`: through its line
// feed, or its first kTokenLineBytes bytes, or what came before the peer
// closed its side; 0 while more is needed.
std::optional<std::size_t> token_line_length(std::string_view bytes, bool ended) {
  const auto feed = bytes.substr(0, kTokenLineBytes).find('\n');
  if (feed != std::string_view::npos) return feed + 1;
  if (bytes.size() >= kTokenLineBytes) return kTokenLineBytes;
  return ended ? bytes.size() : 0;
}

// Messages are handled strictly one after the other: while a tool call is in
// progress no further line is read.
void serve_lines(TcpStream& connection, const ScreenToolEngine& engine, std::stop_token stop) {
  connection.set_stop_token(stop);
  // A stop while the engine works closes the connection at once, so the relay
  // sees the end without waiting for the call.
  std::stop_callback close_on_stop(stop, [&connection] { connection.shutdown_both(); });
  for (;;) {
    // One byte past the longest line with its LF: a message that long without
    // a line feed cannot be read whole, and the connection ends there.
    ReadResult line = connection.read_line(kMaxLineBytes + 1);
    if (line.status != IoStatus::ok || line.data.empty() || !utf8_valid(line.data)) return;
    if (line.data.size() > kMaxLineBytes && line.data.back() != '\n') {
      std::fputs("[control] a screen-tools message longer than 16 MiB ended its connection\n", stderr);
      return;
    }
    if (trim(line.data).empty()) continue;  // a blank line is no message
    const auto message = parse_mcp_message(line.data);
    // What cannot be answered under an id of its own gets an error with id null.
    auto reply = mcp_unaddressed_error(message);
    if (!reply) reply = handle_mcp_request(engine, *message);
    if (stop.stop_requested()) return;  // the answer of an aborted call is dropped
    if (!reply) continue;
    if (!connection.write_all(mcp_reply_text(*reply) + '\n')) return;
  }
}

}  // namespace

void serve_mcp_lines(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                     RelayLimits limits) {
  // The intake takes connections in until one presents the token; then it
  // ends, closing every other connection it holds, and the listener closes.
  std::stop_source admitting;
  std::stop_callback forward(stop, [&admitting] { admitting.request_stop(); });
  std::optional<TcpStream> served;
  const auto admit = [&](IntakeLease lease, std::string line) {
    // Only trailing white space goes; a carriage return before the line feed is fine.
    if (served || !utf8_valid(line) || !run_token_matches(trim_end(line), token)) return;  // closed without a word
    served = lease.take_stream();
    admitting.request_stop();
  };
  (void)run_request_intake(listener, IntakeLimits{kRelayChecks, limits.token_line_time}, token_line_length, admit,
                           admitting.get_token());
  // From here on connection attempts are refused.
  listener.close();
  if (served && !stop.stop_requested()) serve_lines(*served, engine, stop);
}

}  // namespace nimbrel
