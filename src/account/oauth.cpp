/*
 * Carries one browser sign-in from a bound loopback port to a set of tokens. run_oauth_sign_in
 * drives the rest: it makes a state and a verifier, puts the state and the verifier's hash in the
 * address it opens, waits for the callback to bring a code, then trades that code and the plain
 * verifier for tokens. The redirect address and the verifier have to match at both ends of that
 * path, so they are made once and kept as locals of the attempt. Failures travel as sentences for
 * the user; a finer reason is logged only for an error status from the token endpoint.
 */
#include "account/oauth.h"

#include <utility>
#include <vector>

#include <fmt/core.h>

#include "account/account_service.h"
#include "base/base64.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "net/status.h"
#include "platform/desktop.h"

namespace nimbrel {

std::string port_in_use_text(std::uint16_t port) {
  return fmt::format("Port {} on this computer is in use. Close the program using it, then try again.", port);
}

// PKCE allows verifiers of 43 to 128 characters from a small alphabet; 64 hexadecimal digits meet
// both rules and need no escaping in a query or a form.
std::string random_token() { return uuid_v4_simple() + uuid_v4_simple(); }

// The service repeats this calculation on the verifier sent with the code, so the hash and the
// unpadded URL-safe alphabet have to stay as they are or the exchange is refused.
std::string code_challenge(std::string_view verifier) {
  return base64_encode(sha256(verifier), kBase64UrlSafeNoPad);
}

Result<Url> build_authorize_url(const OAuthConfig& config, std::string_view redirect_uri, std::string_view state,
                                std::string_view verifier) {
  // The path is joined on as plain text, so the issuer is expected without a slash at its end.
  auto url = parse_url(config.issuer + "/oauth/authorize");
  if (!url) return fail(std::string(kInvalidSignInAddressText));
  const FormPairs pairs = {
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(kSignInScope)},
      {"state", std::string(state)},
      {"code_challenge", code_challenge(verifier)},
      {"code_challenge_method", "S256"},
  };
  url->append_query_pairs(pairs);
  return std::move(*url);
}

std::optional<Url> sign_up_page_url(const Url& url) {
  static constexpr std::string_view kSignIn = "/sign-in";
  static constexpr std::string_view kSignUp = "/sign-up";
  if (url.scheme() != "https") return std::nullopt;
  std::string path = url.path();
  if (path.size() < kSignIn.size() || !path.ends_with(kSignIn)) return std::nullopt;
  // The search goes on behind each replacement. Both words have eight characters, so
  // "/sign-in/sign-in" is hit at 0 and 8 and becomes "/sign-up/sign-up". The match is on text, not
  // on whole segments: "/sign-in-old/sign-in" becomes "/sign-up-old/sign-up".
  for (std::size_t at = path.find(kSignIn); at != std::string::npos; at = path.find(kSignIn, at + kSignUp.size())) {
    path.replace(at, kSignIn.size(), kSignUp);
  }
  Url copy = url;
  copy.set_path(path);
  return copy;
}

Result<void> open_in_browser(Desktop& desktop, std::string_view address) {
  // The system's own reason is neither shown nor logged.
  if (!desktop.open_default(address)) return fail(std::string(kBrowserNotOpenedText));
  return {};
}

// The opener keeps a reference, so the desktop has to outlive it.
PageOpener browser_opener(Desktop& desktop) {
  return [&desktop](std::string_view address) { return open_in_browser(desktop, address); };
}

// A refused grant comes back as a value and not as an error, so a caller can tell a grant that is
// dead from a fault that may pass.
Result<TokenReply> request_tokens(const OAuthConfig& config, const FormPairs& form, std::stop_token stop) {
  HttpRequest request = account_http_client(config, "POST", config.issuer + "/oauth/token");
  request.body = FormBody{form};
  auto stream = HttpStream::open(request, stop);
  if (!stream) return fail(std::string(kUnreachableText));

  // A failed read matters only for a success status. For an error status it merely leaves the
  // reason unknown.
  auto body = stream->success() ? stream->read_all(kAccountBodyLimit) : stream->read_head();
  if (stream->success()) {
    if (!body) return fail(std::string(kUnreadableReplyText));
    auto tokens = read_tokens(*body);
    if (!tokens) return fail(std::string(kUnreadableReplyText));
    return TokenReply(std::move(*tokens));
  }

  std::optional<JsonValue> value;
  if (body) {
    if (auto parsed = parse_json(*body)) value = std::move(*parsed);
  }
  // This points into `value`, which has to stay alive until the log line below. A body that is
  // absent, not JSON or not an object leaves it null and is logged as "?".
  const JsonValue* error = value && value->is_object() ? value->find("error") : nullptr;
  if (error != nullptr && error->is_string() && error->string == "invalid_grant") {
    return TokenReply(TokensRejected{});
  }
  log_line("account", "token request answered {}: {}", status_text(stream->status()),
           error != nullptr && error->is_string() ? error->string : std::string("?"));
  return fail(std::string(kServiceProblemText));
}

namespace {

// The "location" header of the pre-flight's answer, when it names a sign-in
// page that has a sign-up twin.
std::optional<Url> sign_up_preflight(const OAuthConfig& config, const Url& authorize, std::stop_token stop) {
  // Each failure here gives nullopt, which leaves the caller on the ordinary authorize address;
  // the pre-flight by itself does not end an attempt. It needs the redirect answer itself, not the
  // page behind it.
  auto stream = HttpStream::open(account_http_client(config, "GET", authorize.href()), stop);
  if (!stream) return std::nullopt;
  const auto location = stream->head().header("location");
  if (!location) return std::nullopt;
  for (const char c : *location) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Tab is the one control character let through.
    const bool visible = c >= 0x20 && c <= 0x7E;
    if (!visible && c != '\t') return std::nullopt;
  }
  auto target = parse_url(*location);
  if (!target) return std::nullopt;
  return sign_up_page_url(*target);
}

}  // namespace

Result<std::string> wait_for_code(TcpListener& listener, std::string_view state,
                                  std::chrono::steady_clock::time_point deadline, CallbackLimits limits,
                                  std::stop_token stop, std::shared_ptr<CallbackPage> page) {
  auto [sender, receiver] = make_channel<CallbackReport>(1);
  CallbackServer server(listener, std::string(state), std::move(sender), limits, std::move(page));
  // Rounded up, so 0.3 ms left still waits 1 ms. A deadline already past gives a negative value,
  // which the next line turns into a wait of zero.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (auto report = receiver.recv_for(std::max(left, std::chrono::milliseconds(0)), stop)) return std::move(*report);
  // The stop is asked about first, so a cancelled wait is reported as cancelled even when the
  // server has failed as well.
  if (stop.stop_requested()) return fail(std::string(kSignInCancelledText));
  if (auto failure = server.failure()) return fail(std::move(*failure));
  return fail(std::string(kSignInTimeoutText));
}

Result<Tokens> run_oauth_sign_in(const OAuthConfig& config, bool create, const SignInSeams& seams,
                                 std::stop_token stop, std::shared_ptr<CallbackPage> owned_page) {
  const auto cancelled = [] { return fail(std::string(kSignInCancelledText)); };

  // Bound before the browser opens, so the callback cannot arrive at a port nobody listens on.
  auto listener = TcpListener::bind_loopback(config.loopback_port);
  if (!listener) return fail(port_in_use_text(config.loopback_port));

  // Uses the port really bound, not the configured one. The token request below has to repeat this
  // exact string.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  const std::string state = random_token();
  const std::string verifier = random_token();

  auto authorize = build_authorize_url(config, redirect_uri, state, verifier);
  if (!authorize) return fail(std::move(authorize.error()));

  std::string page = authorize->href();
  if (create) {
    if (auto sign_up = sign_up_preflight(config, *authorize, stop)) page = sign_up->href();
  }
  // A stop during the pre-flight only makes it come back empty; without this check the browser
  // would still open after a cancel.
  if (stop.stop_requested()) return cancelled();

  if (auto opened = seams.open_page(page); !opened) return fail(std::move(opened.error()));

  // The browser is told it is signed in only once this attempt is; a page
  // never settled says "Not signed in" as it goes.
  const bool settled_here = owned_page == nullptr;
  // `settled_here` is worked out before this move empties `owned_page`.
  const std::shared_ptr<CallbackPage> browser_page =
      settled_here ? std::make_shared<CallbackPage>() : std::move(owned_page);
  // The time starts once the page has been opened, so a slow pre-flight takes nothing from the
  // user's share.
  const auto deadline = std::chrono::steady_clock::now() + seams.wait_limit;
  auto code = wait_for_code(*listener, state, deadline, seams.callback_limits, stop, browser_page);
  if (!code) return fail(std::move(code.error()));
  if (stop.stop_requested()) return cancelled();

  const FormPairs form = {
      {"grant_type", "authorization_code"},
      {"code", std::move(*code)},
      {"redirect_uri", redirect_uri},
      {"client_id", config.client_id},
      {"code_verifier", verifier},
  };
  auto reply = request_tokens(config, form, stop);
  // Asked before the reply's own error, since a request cut off by the stop would otherwise read
  // as an unreachable service. Tokens that arrive along with a stop are dropped too.
  if (stop.stop_requested()) return cancelled();
  if (!reply) return fail(std::move(reply.error()));
  if (std::holds_alternative<TokensRejected>(*reply)) return fail(std::string(kSignInRejectedText));
  if (settled_here) browser_page->settle(true);
  return std::get<Tokens>(std::move(*reply));
}

}  // namespace nimbrel
