#pragma once
// The loopback callback page of a browser sign-in: one connection, one
// request head, one small HTML page in an HTTP/1.1 reply of our own, then the
// code (or the refusal) is reported to the waiting sign-in. Only the request
// line is looked at, and the header lines only for one that is no field line
// (a blank in its name, no colon: refused with 400); every connection is
// closed after its one reply.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "net/request_intake.h"
#include "net/tcp_listener.h"
#include "net/tcp_stream.h"
#include "runtime/channel.h"

namespace nimbrel {

inline constexpr std::string_view kCancelledInBrowserText = "Sign-in was cancelled in the browser.";
inline constexpr std::string_view kBrowserErrorText = "Clerk could not sign you in. Try again.";

// What the browser brought back.
struct CallbackOutcome {
  enum class Kind { code, refused, not_callback, bad_head };
  Kind kind = Kind::not_callback;
  std::string text;  // the code for `code`, the sentence for `refused`

  friend bool operator==(const CallbackOutcome&, const CallbackOutcome&) = default;
};

// What a connection hands the waiting sign-in: the authorization code, or the
// sentence for the user.
using CallbackReport = Result<std::string>;
using CallbackSender = ChannelSender<CallbackReport>;

// Whether `request` (the head, decoded) is a GET of "/callback" carrying the
// expected state, and what it carries. A head with a blank in a header name
// is `bad_head`, answered 400 whatever its request line.
CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state);

// The first value of `name` in the address's form-decoded query.
std::optional<std::string> query_param(const Url& url, std::string_view name);

// The page for a heading and a paragraph (no closing body or html tag).
std::string callback_page(std::string_view heading, std::string_view paragraph);
// The whole reply for an outcome: status line, the five fixed headers, page.
std::string callback_reply(const CallbackOutcome& outcome);

// How much of `bytes` is the request head: through its first empty line
// (CR LF or a bare LF ending it and the line before), or 16384 bytes, or
// everything once the peer has closed its side; 0 while more is needed.
std::optional<std::size_t> callback_request_length(std::string_view bytes, bool ended);

struct CallbackLimits {
  std::chrono::milliseconds read_limit{10'000};  // for the request head, from when it is read
  std::size_t max_connections = 32;              // being read or answered at once
  std::size_t max_queued = 0;  // accepted and silent so far (0: a share of the process's descriptors)
};

// The longest the browser that brought the code waits for its page.
inline constexpr std::chrono::milliseconds kCallbackPageWaitLimit{60'000};

// The page of the browser whose code the attempt took, written once the
// attempt's outcome is known: "You're signed in" only for an attempt that
// ended signed in, "Not signed in" when it failed, was cancelled or
// superseded, or when `limit` passes first, so the browser never waits
// longer. The page is written on a thread of its own; dropping the object
// settles an outcome not given yet as "Not signed in" and waits for the page.
class CallbackPage {
 public:
  explicit CallbackPage(std::chrono::milliseconds limit = kCallbackPageWaitLimit);
  ~CallbackPage();
  CallbackPage(const CallbackPage&) = delete;
  CallbackPage& operator=(const CallbackPage&) = delete;

  // The attempt's outcome; only the first one counts.
  void settle(bool signed_in);
  // The connection to answer; the server hands over the one whose code was taken.
  void answer(IntakeLease lease);

 private:
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> signed_in_;
  std::jthread writer_;
};

// Serves the attempt's listener on a thread of its own until it is dropped.
// Each connection's head is read without blocking, a code or a refusal is
// reported on the sender, and the connection is answered with its page and
// closed. A report that finds the channel full, or nobody receiving, is
// dropped: the wait takes only the first, and the page of a dropped code is
// the "Not signed in" one. The page of the code taken is `page`'s, written
// when the attempt settles it; without one it is written at once. When
// accepting fails, the server ends, keeps the system's text and lets go of
// its sender.
class CallbackServer {
 public:
  CallbackServer(TcpListener& listener, std::string state, CallbackSender sender, CallbackLimits limits = {},
                 std::shared_ptr<CallbackPage> page = nullptr);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // The accept error's text once the server has ended by one.
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::jthread thread_;
};

}  // namespace nimbrel
