#pragma once
// Browser sign-in: the OAuth 2 authorization-code flow with PKCE (S256)
// through the user's default browser and a short-lived listener on
// 127.0.0.1, then the code exchange at the identity service's "/oauth/token".
// `request_tokens` is shared with the refresh grant; `open_in_browser` with
// every other place that hands an address to the browser.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_records.h"
#include "account/callback_server.h"
#include "base/result.h"
#include "base/url.h"
#include "net/tcp_listener.h"

namespace nimbrel {

class Desktop;

// The most a reply of the sign-in service or the account server may hold;
// a longer one is refused unread.
inline constexpr std::size_t kAccountBodyLimit = 1024 * 1024;
inline constexpr std::string_view kSignInScope = "email profile offline_access";

inline constexpr std::string_view kInvalidSignInAddressText = "The sign-in address is not valid.";
inline constexpr std::string_view kBrowserNotOpenedText = "Your browser could not be opened.";
inline constexpr std::string_view kSignInTimeoutText = "Sign-in took too long. Try again.";
inline constexpr std::string_view kSignInCancelledText = "Sign-in was cancelled.";
inline constexpr std::string_view kSignInRejectedText = "Clerk did not accept the sign-in. Try again.";
inline constexpr std::string_view kUnreachableText = "Could not reach the sign-in service. Check your connection.";
inline constexpr std::string_view kUnreadableReplyText = "Sign-in gave an unreadable reply.";
inline constexpr std::string_view kServiceProblemText = "The sign-in service had a problem. Try again shortly.";

// "Port 47833 on this computer is in use. Close the program using it, then try again."
std::string port_in_use_text(std::uint16_t port);

// Two version-4 UUIDs from the system's secure random source, each as 32
// lower-case hexadecimal digits, one after the other: 64 characters.
std::string random_token();

// SHA-256 of the verifier's bytes, base64url without padding (43 characters).
std::string code_challenge(std::string_view verifier);

// The issuer address with "/oauth/authorize" and the seven query parameters
// (response_type, client_id, redirect_uri, scope, state, code_challenge,
// code_challenge_method) appended form-encoded after any query it has.
Result<Url> build_authorize_url(const OAuthConfig& config, std::string_view redirect_uri, std::string_view state,
                                std::string_view verifier);

// For an https address whose path ends "/sign-in" (at least 8 characters):
// the same address with every "/sign-in" of the path made "/sign-up".
std::optional<Url> sign_up_page_url(const Url& url);

// Hands an address to the user's default browser, without waiting for it.
using PageOpener = std::function<Result<void>(std::string_view address)>;
Result<void> open_in_browser(Desktop& desktop, std::string_view address);
// An opener over the desktop's default-application seam.
PageOpener browser_opener(Desktop& desktop);

// The identity service refused the grant ("invalid_grant").
struct TokensRejected {
  friend bool operator==(const TokensRejected&, const TokensRejected&) = default;
};
using TokenReply = std::variant<Tokens, TokensRejected>;

// POSTs the form to the issuer's "/oauth/token" through the account HTTP
// client. A reply outside 200..299 that is not "invalid_grant" leaves the line
// "[account] token request answered <status>: <error or ?>" on standard error.
Result<TokenReply> request_tokens(const OAuthConfig& config, const FormPairs& form, std::stop_token stop = {});

struct SignInSeams {
  PageOpener open_page;  // required
  std::chrono::milliseconds wait_limit{300'000};
  CallbackLimits callback_limits;
};

// Serves the listener (CallbackServer) and waits for the first report. Ends
// with the code or the report's sentence, the accept error's text,
// "Sign-in took too long. Try again." when `deadline` passes, or
// "Sign-in was cancelled." when `stop` fires. The server, and with it every
// connection still open, ends with the wait; the connection whose code was
// taken goes to `page` (when given) and waits there for the outcome.
Result<std::string> wait_for_code(TcpListener& listener, std::string_view state,
                                  std::chrono::steady_clock::time_point deadline, CallbackLimits limits,
                                  std::stop_token stop, std::shared_ptr<CallbackPage> page = nullptr);

// One browser sign-in attempt: listen, build the addresses, open the page
// (the sign-up page when `create` and the identity service names one), wait
// at most `wait_limit` for the browser, exchange the code. When `stop` fires
// the attempt ends at once with "Sign-in was cancelled.", the listener closes
// and a request in flight is cut off. The browser whose code was taken gets
// its page once the exchange is done; or, when `owned_page` is given, once its
// owner settles it (a caller with steps of its own after the exchange).
Result<Tokens> run_oauth_sign_in(const OAuthConfig& config, bool create, const SignInSeams& seams,
                                 std::stop_token stop = {}, std::shared_ptr<CallbackPage> owned_page = nullptr);

}  // namespace nimbrel
