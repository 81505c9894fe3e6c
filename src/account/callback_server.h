#pragma once
// The loopback callback page of a browser sign-in: one connection, one
// request head, one small HTML page in an HTTP/1.1 reply of our own, then the
// code (or the refusal) is reported to the waiting sign-in. Only the request
// line is looked at; every connection is closed after its one reply.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "net/tcp_stream.h"
#include "runtime/channel.h"

namespace nimbrel {

inline constexpr std::string_view kCancelledInBrowserText = "Sign-in was cancelled in the browser.";
inline constexpr std::string_view kBrowserErrorText = "Clerk could not sign you in. Try again.";

// What the browser brought back.
struct CallbackOutcome {
  enum class Kind { code, refused, not_callback };
  Kind kind = Kind::not_callback;
  std::string text;  // the code for `code`, the sentence for `refused`

  friend bool operator==(const CallbackOutcome&, const CallbackOutcome&) = default;
};

// What a connection hands the waiting sign-in: the authorization code, or the
// sentence for the user.
using CallbackReport = Result<std::string>;
using CallbackSender = ChannelSender<CallbackReport>;

// Whether `request` (the head, decoded) is a GET of "/callback" carrying the
// expected state, and what it carries.
CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state);

// The first value of `name` in the address's form-decoded query.
std::optional<std::string> query_param(const Url& url, std::string_view name);

// The page for a heading and a paragraph (no closing body or html tag).
std::string callback_page(std::string_view heading, std::string_view paragraph);
// The whole reply for an outcome: status line, the five fixed headers, page.
std::string callback_reply(const CallbackOutcome& outcome);

// Reads until the buffer holds CR LF CR LF or 16384 bytes, the peer closes or
// a read fails, in reads of at most 2048 bytes. False only when `deadline`
// passed first (or the stream was stopped).
bool read_callback_request(TcpStream& connection, std::string& buffer, Deadline deadline);

struct CallbackLimits {
  std::chrono::milliseconds read_limit{10'000};  // for the request head, from the start
};

// Serves one accepted connection: reads the head (the connection is closed
// unanswered when the read limit passes first), answers the page, shuts the
// sending side, then reports a code or a refusal on `sender` (waiting while
// the channel is full; dropped when nobody receives any more) and calls
// `on_report` after a report went out.
void serve_callback_connection(TcpStream connection, std::string state, CallbackSender sender,
                               std::stop_source on_report, CallbackLimits limits = {},
                               std::stop_token stop = {});

}  // namespace nimbrel
