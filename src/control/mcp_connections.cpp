#include "control/mcp_connections.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/line_reader.h"
#include "runtime/cancel.h"

namespace nimbrel {

namespace {

// One connection check. Finished checks are joined as new connections come
// in; those still running when serving ends are stopped and joined then, so
// no check outlives the serving task.
struct Check {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

void reap_finished(std::list<Check>& checks) {
  std::erase_if(checks, [](const Check& check) { return check.finished->load(); });
}

bool out_of_descriptors(const std::string& accept_error) {
  return accept_error == os_error_text(EMFILE) || accept_error == os_error_text(ENFILE);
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

void serve_relay_connection(TcpStream connection, std::string token, RelayHandOver hand_over, std::stop_token stop,
                            RelayLimits limits) {
  const Deadline deadline = deadline_after(limits.token_line_time);
  connection.set_stop_token(stop);
  const ReadResult line = connection.read_line(kTokenLineBytes, deadline);
  // Only trailing white space goes; a carriage return before the line feed is fine.
  if (line.status != IoStatus::ok || !utf8_valid(line.data) || !run_token_matches(trim_end(line.data), token)) {
    return;  // closed without a word
  }
  connection.set_stop_token({});
  // A failed hand-over drops the connection, which closes it.
  (void)hand_over.send(std::move(connection), stop);
}

void serve_mcp_lines(TcpListener listener, std::string token, ScreenToolEngine engine, std::stop_token stop,
                     RelayLimits limits) {
  // Room for one admitted connection; our own sender keeps the channel open.
  auto channel = make_channel<TcpStream>(1);
  const RelayHandOver& hand_over = channel.first;
  const ChannelReceiver<TcpStream>& admitted = channel.second;
  std::list<Check> checks;

  auto accepting = [&](std::stop_token accept_stop) {
    for (;;) {
      auto next = listener.accept(accept_stop);
      if (!next && out_of_descriptors(next.error()) && !checks.empty()) {
        // The connection waiting longest for its token line gives up its
        // descriptor, so that silent connections cannot end the listening.
        checks.pop_front();  // stopped and joined: its connection is closed
        continue;
      }
      if (!next || !next->has_value()) return;  // an accept error, or the race is over
      reap_finished(checks);
      // At most kRelayChecks connections wait for their token line; a
      // newcomer closes the one that has waited longest.
      if (checks.size() >= kRelayChecks) checks.pop_front();
      auto finished = std::make_shared<std::atomic<bool>>(false);
      checks.push_back(Check{
          std::jthread([connection = std::move(**next), token, hand_over, limits,
                        finished](std::stop_token check_stop) mutable {
            serve_relay_connection(std::move(connection), std::move(token), std::move(hand_over), check_stop,
                                   limits);
            *finished = true;
          }),
          finished});
    }
  };
  auto receiving = [&](std::stop_token receive_stop) { return admitted.recv(receive_stop); };

  auto first = race(accepting, receiving, stop);
  // From here on connection attempts are refused.
  listener.close();

  std::optional<TcpStream> served;
  if (auto* received = std::get_if<1>(&first)) served = std::move(*received);
  if (served && !stop.stop_requested()) serve_lines(*served, engine, stop);
  served.reset();

  // Checks still running are stopped (their connections closed) and joined.
  for (auto& check : checks) check.thread.request_stop();
  checks.clear();
  while (admitted.try_recv()) {
    // each connection still queued is closed as it goes
  }
}

}  // namespace nimbrel
