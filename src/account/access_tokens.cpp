/*
 * Answers from the cached access token while it is still good, and otherwise trades the stored
 * refresh token for a new one. account_access_token locks the cache and passes the guarded value
 * by reference to refresh_access_token, which must not take that lock itself. A successful grant
 * stores the session before it fills the cache.
 */
#include "account/access_tokens.h"

#include <limits>
#include <utility>
#include <variant>

#include "account/oauth.h"
#include "base/url.h"

namespace nimbrel {

namespace {

// The test subtracts instead of adding, so it cannot wrap itself. A huge expires_in then gives the
// largest time, not a small one already past.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// At 1000 s, a token expiring at 1060 is refused and one expiring at 1061 is reused.
bool token_reusable(const AccessToken& token, std::uint64_t now_seconds) {
  return add_saturating(now_seconds, kTokenReuseMarginSeconds) < token.expires_at;
}

Result<std::string> refresh_access_token(AccountService& service, std::optional<AccessToken>& cache,
                                         std::stop_token stop) {
  auto session = service.current_session();
  if (!session) return fail(std::string(kSignInFirstText));

  const OAuthConfig& config = service.config();
  const FormPairs form = {
      {"grant_type", "refresh_token"},
      {"refresh_token", session->refresh_token},
      {"client_id", config.client_id},
  };
  auto reply = request_tokens(config, form, std::move(stop));
  if (!reply) return fail(std::move(reply.error()));
  if (std::holds_alternative<TokensRejected>(*reply)) {
    // The identity service no longer accepts this sign-in: the user is out.
    cache.reset();
    service.clear_session();
    return fail(std::string(kSignInFirstText));
  }
  Tokens tokens = std::get<Tokens>(std::move(*reply));

  Session renewed{tokens.refresh_token.value_or(session->refresh_token), std::move(session->email),
                  std::move(session->name), service.now_seconds()};
  // If storing fails, the new access token is dropped and the cache keeps its old value.
  if (auto stored = service.store_session(std::move(renewed)); !stored) return fail(std::move(stored.error()));

  // Copied here because the return below moves the string out.
  cache = AccessToken{tokens.access_token, add_saturating(service.now_seconds(), tokens.expires_in)};
  return std::move(tokens.access_token);
}

Result<std::string> account_access_token(AccountService& service, std::stop_token stop) {
  auto cache = service.access_token_cache().lock();
  if (*cache && token_reusable(**cache, service.now_seconds()) && service.is_signed_in()) {
    return (*cache)->token;
  }
  return refresh_access_token(service, *cache, std::move(stop));
}

}  // namespace nimbrel
