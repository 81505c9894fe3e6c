/*
 * Turns a finished browser step into a stored session, and takes that session away again at
 * sign-out. sign_in races the browser step against a cancel signal, looks up the user, and only
 * then takes the access-token lock to store the session and its token together; sign_out clears
 * both under the same lock. The requests made here run outside that lock, so a slow service does
 * not hold up others who need the token. An attempt that fails before the lock is taken leaves an
 * earlier session as it was.
 */
#include "account/sign_in_flow.h"

#include <chrono>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/status.h"
#include "runtime/cancel.h"

namespace nimbrel {

Result<UserInfo> fetch_userinfo(const OAuthConfig& config, std::string_view access_token, std::stop_token stop) {
  HttpRequest request = account_http_client(config, "GET", config.issuer + "/oauth/userinfo");
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  auto stream = HttpStream::open(request, stop);
  if (!stream) return fail(std::string(kUnreachableText));
  if (!stream->success()) {
    log_line("account", "userinfo answered {}", status_text(stream->status()));
    return fail(std::string(kAccountUnreadableRetryText));
  }
  auto body = stream->read_all(kAccountBodyLimit);
  if (!body) return fail(std::string(kAccountUnreadableText));
  // Broken UTF-8 is replaced before parsing, and the last argument makes bad JSON give a discarded
  // value instead of an exception.
  const auto value = nlohmann::json::parse(utf8_lossy(*body), nullptr, false);
  if (value.is_discarded()) return fail(std::string(kAccountUnreadableText));

  // Both point into `value` and stay null when the field is absent or the reply is no object. A
  // reply of [] is therefore valid JSON that ends with the sentence about the missing email.
  const nlohmann::json* email = nullptr;
  const nlohmann::json* name = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("email"); it != value.end()) email = &*it;
    if (auto it = value.find("name"); it != value.end()) name = &*it;
  }
  if (email == nullptr || !email->is_string() || email->get_ref<const std::string&>().empty()) {
    return fail(std::string(kNoEmailText));
  }
  UserInfo info;
  info.email = email->get<std::string>();
  if (name != nullptr && name->is_string()) info.name = std::string(trim(name->get_ref<const std::string&>()));
  return info;
}

// The result can be ignored because sign_out has already cleared the local session by the time it
// calls this.
void revoke_refresh_token(const OAuthConfig& config, std::string_view refresh_token, std::stop_token stop) {
  HttpRequest request = account_http_client(config, "POST", config.issuer + "/oauth/token/revoke");
  request.body = FormBody{{
      {"token", std::string(refresh_token)},
      {"token_type_hint", "refresh_token"},
      {"client_id", config.client_id},
  }};
  (void)send(request, kFailureHeadBytes, std::move(stop));
}

namespace {
constexpr std::chrono::milliseconds kListenerHandOverLimit{3000};
}  // namespace

Result<AccountState> sign_in(AccountService& service, bool create, const SignInSeams& seams, std::stop_token stop) {
  const OAuthConfig& config = service.config();
  auto listener = service.renew_cancel_signal();
  // Shared ownership keeps this signal alive for the race even when a later sign-in replaces it in
  // the service.
  std::shared_ptr<Notifier> signal = std::move(listener.signal);
  const Notifier::Ticket ticket = listener.ticket;

  // Whichever ends first wins; the browser step is stopped at once when the
  // signal fires, and once it has completed the signal plays no further part.
  // The attempt this one cancelled may still hold the callback port for a
  // moment: its listener closes as its browser step ends.
  // The browser that brought the code is told "You're signed in" only once
  // the session is stored; every other end tells it "Not signed in".
  const auto page = std::make_shared<CallbackPage>();
  auto browser_step = [&](std::stop_token token) -> Result<Tokens> {
    // `step` is not read but held until the lambda returns, so it spans the whole life of the
    // listener. The wait can also end through a stop, hence the check before a port is bound.
    const auto step = service.enter_browser_step(kListenerHandOverLimit, token);
    if (token.stop_requested()) return fail(std::string(kSignInCancelledText));
    return run_oauth_sign_in(config, create, seams, token, page);
  };
  auto raced = race(browser_step,
                    [signal, ticket](std::stop_token token) { return signal->wait(ticket, token); }, stop);
  if (raced.index() == 1) return fail(std::string(kSignInCancelledText));
  auto tokens = std::get<0>(std::move(raced));
  if (!tokens) return fail(std::move(tokens.error()));

  // The user is looked up before the refresh token is checked, so an account lacking both is told
  // about the email.
  auto user = fetch_userinfo(config, tokens->access_token, stop);
  if (!user) return fail(std::move(user.error()));
  if (!tokens->refresh_token) return fail(std::string(kNoLastingSignInText));

  // Held until the function returns, so others taking this lock do not meet a new session with an
  // old token, and the account state read at the end belongs to this session.
  auto cache = service.access_token_cache().lock();
  Session session{*tokens->refresh_token, std::move(user->email), std::move(user->name), service.now_seconds()};
  if (auto stored = service.store_session(std::move(session)); !stored) return fail(std::move(stored.error()));
  const std::uint64_t now = service.now_seconds();
  // Clamped instead of wrapping: with `now` at 1000 and a lifetime of UINT64_MAX the plain sum
  // would be 999, and the new token would look long expired.
  const std::uint64_t expires_at =
      tokens->expires_in > UINT64_MAX - now ? UINT64_MAX : now + tokens->expires_in;
  *cache = AccessToken{std::move(tokens->access_token), expires_at};
  page->settle(true);
  return service.read_account_state();
}

void sign_out(AccountService& service, std::stop_token stop) {
  service.cancel_sign_in();
  std::optional<Session> stored;
  {
    auto cache = service.access_token_cache().lock();
    // Copied before it is cleared, because the revocation needs its refresh token. That request
    // waits on the network, so it follows once the lock is dropped and the local sign-out is
    // complete.
    stored = service.current_session();
    cache->reset();
    service.clear_session();
  }
  if (stored) revoke_refresh_token(service.config(), stored->refresh_token, std::move(stop));
}

}  // namespace nimbrel
