/*
 * Receives the browser's return from a sign-in on a loopback listener and tells the waiting
 * attempt what it brought. The server's thread runs the request intake, which uses the length
 * function to find the end of each head; the head is then parsed, a code or refusal is sent over
 * the channel, and a page is written back. A code that was taken is different: its connection
 * moves to the page object, whose own thread holds the reply until the attempt settles the
 * outcome. That outcome is shared between threads under the page's mutex.
 */
#include "account/callback_server.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.h"
#include "net/header_line.h"
#include "net/request_intake.h"

namespace nimbrel {

namespace {

// A longer head is not refused for its size: it is cut here and the first 16384 bytes are judged.
constexpr std::size_t kHeadLimit = 16384;

std::string_view request_line(std::string_view request) {
  // Without a line feed, find gives npos and the whole request is taken as the line.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Pieces between single spaces; consecutive spaces give empty pieces.
std::vector<std::string_view> split_spaces(std::string_view line) {
  // "GET /callback?code=a HTTP/1.1" gives three pieces. "GET  /x" with two spaces gives "GET", ""
  // and "/x", so the target at index 1 is then empty.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(' ', start);
    if (at == std::string_view::npos) {
      pieces.push_back(line.substr(start));
      return pieces;
    }
    pieces.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

struct Reply {
  std::string_view status;
  std::string_view heading;
  std::string_view paragraph;
};

Reply reply_of(CallbackOutcome::Kind kind) {
  switch (kind) {
    case CallbackOutcome::Kind::code:
      return {"200 OK", "You're signed in", "Close this tab and go back to Nimbrel."};
    case CallbackOutcome::Kind::refused:
      return {"200 OK", "Not signed in", "Close this tab and try again from Nimbrel."};
    case CallbackOutcome::Kind::bad_head:
      return {"400 Bad Request", "Nothing here", ""};
    case CallbackOutcome::Kind::not_callback:
      // Leaves the switch for the 404 below, which also covers a value outside the enumeration.
      break;
  }
  return {"404 Not Found", "Nothing here", ""};
}

}  // namespace

std::optional<std::string> query_param(const Url& url, std::string_view name) {
  // No query at all and a query without the name give the same empty result, so callers cannot
  // tell them apart.
  if (!url.query()) return std::nullopt;
  for (auto& [key, value] : url.query_pairs()) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state) {
  const CallbackOutcome none;
  if (head_has_blank_in_name(request)) return {CallbackOutcome::Kind::bad_head, {}};
  const auto pieces = split_spaces(request_line(request));
  // Two pieces are enough: the protocol version after the target is not required or checked.
  if (pieces.size() < 2) return none;
  if (pieces[0] != "GET") return none;

  // The target carries only a path and a query, so a fixed origin is put in front to make a whole
  // address that can be parsed. The listener's port is left out because only the path and query
  // are read.
  auto url = parse_url(std::string("http://127.0.0.1") + std::string(pieces[1]));
  if (!url) return none;
  if (url->path() != "/callback") return none;

  // Checked before the error and the code, so a callback with a missing or different state can
  // neither refuse nor complete this attempt.
  const auto state = query_param(*url, "state");
  if (!state || *state != expected_state) return none;

  // An error wins when a code is present too. "error=access_denied" gives the cancelled sentence,
  // and other error values share one general sentence, so the raw value is not passed on.
  if (const auto error = query_param(*url, "error")) {
    return {CallbackOutcome::Kind::refused,
            std::string(*error == "access_denied" ? kCancelledInBrowserText : kBrowserErrorText)};
  }
  if (auto code = query_param(*url, "code")) return {CallbackOutcome::Kind::code, std::move(*code)};
  return none;
}

std::string callback_page(std::string_view heading, std::string_view paragraph) {
  std::string page =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Nimbrel</title>"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<body style=\"font:16px system-ui;display:grid;place-items:center;min-height:90vh;margin:0;"
      "background:#0d1b26;color:#fff;text-align:center\">"
      "<div><h1>";
  // Both texts go in without HTML escaping, so pass plain fixed text, as reply_of supplies.
  page += heading;
  page += "</h1><p>";
  page += paragraph;
  page += "</p></div>";
  return page;
}

std::string callback_reply(const CallbackOutcome& outcome) {
  const Reply reply = reply_of(outcome.kind);
  // Built before the headers because Content-Length needs its size in bytes, which is what size()
  // counts. The page depends on the outcome's kind alone; the code or sentence in its text is not
  // shown.
  const std::string page = callback_page(reply.heading, reply.paragraph);
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      reply.status, page.size(), page);
}

std::optional<std::size_t> callback_request_length(std::string_view bytes, bool ended) {
  // The head ends at its first empty line, whether lines end in CR LF or in a
  // bare LF.
  std::size_t end = std::string_view::npos;
  // In "GET / HTTP/1.1\r\n\r\n" the first pattern is found at 15, and adding its 3 bytes gives 18,
  // the full length. Both patterns are tried and the nearer end kept, so a blank line of the other
  // style further on does not stretch the head.
  for (const std::string_view blank_line : {"\n\r\n", "\n\n"}) {
    if (const std::size_t at = bytes.find(blank_line); at != std::string_view::npos) {
      end = std::min(end, at + blank_line.size());
    }
  }
  if (end != std::string_view::npos && end <= kHeadLimit) return end;
  if (bytes.size() >= kHeadLimit) return kHeadLimit;
  if (ended) return bytes.size();
  return 0;
}

CallbackPage::CallbackPage(std::chrono::milliseconds limit) : limit_(limit) {}

CallbackPage::~CallbackPage() {
  // Settling comes before the join; otherwise a writer still waiting for an outcome would hold the
  // destructor for up to the whole limit. If the outcome was already given, this changes nothing.
  settle(false);
  if (writer_.joinable()) writer_.join();
}

void CallbackPage::settle(bool signed_in) {
  {
    std::lock_guard lock(mutex_);
    // An outcome already present is kept, so the destructor's late false cannot overturn an
    // earlier true.
    if (signed_in_) return;
    signed_in_ = signed_in;
  }
  changed_.notify_all();
}

void CallbackPage::answer(IntakeLease lease) {
  std::lock_guard lock(mutex_);
  if (writer_.joinable()) return;  // one code is taken per attempt
  // The mutex is still held here, so the new thread cannot get past its own lock until the
  // assignment to writer_ is finished.
  writer_ = std::jthread([this, lease = std::move(lease)]() mutable {
    bool signed_in = false;
    {
      std::unique_lock lock(mutex_);
      // The predicate is tested before waiting, so an outcome settled before the code arrived is
      // used at once. If the limit passes first the optional is still empty and reads as false.
      // The lock is released before the reply is written, so settle is not held up by the socket.
      changed_.wait_for(lock, limit_, [this] { return signed_in_.has_value(); });
      signed_in = signed_in_.value_or(false);
    }
    const CallbackOutcome outcome{signed_in ? CallbackOutcome::Kind::code : CallbackOutcome::Kind::refused, {}};
    (void)lease.write_now(callback_reply(outcome));
    lease.drain();
  });
}

CallbackServer::CallbackServer(TcpListener& listener, std::string state, CallbackSender sender,
                               CallbackLimits limits, std::shared_ptr<CallbackPage> page) {
  // The thread borrows the listener, which must outlive this object, but owns the state, the
  // sender and its share of the page. It also uses mutex_ and failure_, so thread_ must stay
  // declared after them.
  thread_ = std::jthread([this, &listener, state = std::move(state), sender = std::move(sender), limits,
                          page = std::move(page)](std::stop_token stop) mutable {
    const auto answer = [&](IntakeLease lease, std::string request) {
      CallbackOutcome outcome = parse_callback(utf8_lossy(request), state);
      // The report goes out first: a code the waiting attempt does not take
      // (one came before it, or nobody waits any more) signs nobody in, so
      // its page must not say so.
      if (outcome.kind != CallbackOutcome::Kind::not_callback && outcome.kind != CallbackOutcome::Kind::bad_head) {
        const bool code = outcome.kind == CallbackOutcome::Kind::code;
        const auto sent = sender.try_send(code ? CallbackReport(outcome.text) : CallbackReport(fail(outcome.text)));
        // The attempt takes one report; every later one is dropped.
        if (sent) sender.close();
        // If two tabs bring codes, the first is sent and closes the sender; the second then fails
        // to send and its page becomes "Not signed in". A refusal that could not be sent needs no
        // change, as its page already says that.
        if (code && !sent) outcome = CallbackOutcome{CallbackOutcome::Kind::refused, {}};
        // The code taken signs in only if the attempt ends signed in: its
        // page waits for the attempt's outcome.
        if (code && sent && page) {
          page->answer(std::move(lease));
          return;
        }
      }
      // The reply is small enough for any socket; a peer that cannot take it
      // at once misses it.
      (void)lease.write_now(callback_reply(outcome));
      lease.drain();
    };
    auto served = run_request_intake(listener, IntakeLimits{limits.max_connections, limits.read_limit, limits.max_queued},
                                     callback_request_length, answer, stop);
    // The text is stored before the sender is let go, so an attempt that learns from the channel
    // that no report is coming can already read it through failure().
    if (!served) {
      std::lock_guard lock(mutex_);
      failure_ = std::move(served.error());
    }
    sender = {};  // the wait learns that no report can come any more
  });
}

CallbackServer::~CallbackServer() {
  // Stop is requested first so the intake can end; the join then makes sure the thread no longer
  // uses this object or the listener when the destructor returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> CallbackServer::failure() const {
  // The server's thread may be storing the text at this moment, so it is copied out under the
  // lock.
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace nimbrel
