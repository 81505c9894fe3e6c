#pragma once
// Access tokens for calls to the maker's services. The cached token is handed
// out while more than 60 s of its life remain and the user is signed in;
// otherwise the refresh-token grant runs. Everything here happens under the
// access-token lock, so concurrent callers with an empty cache cause one
// grant: the first refreshes, the others then find the fresh token.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/account_records.h"
#include "account/account_service.h"
#include "base/result.h"
#include "core/user_texts.h"

namespace nimbrel {

// A cached token is reused only while more than this many seconds remain.
inline constexpr std::uint64_t kTokenReuseMarginSeconds = 60;

// The reuse rule: now + 60 < expires_at (now in whole seconds, 0 before 1970).
bool token_reusable(const AccessToken& token, std::uint64_t now_seconds);

// The refresh-token grant. The caller holds the access-token lock and passes
// the cache it guards. Success renews the stored session (a reply without a
// refresh token keeps the old one) and fills the cache; a rejected refresh
// token empties the cache, clears the session and gives "Sign in to Nimbrel
// first."; other failures leave cache and session as they were.
Result<std::string> refresh_access_token(AccountService& service, std::optional<AccessToken>& cache,
                                         std::stop_token stop = {});

// The signed-in account's access token, or a sentence for the user. Takes the
// access-token lock for the whole call.
Result<std::string> account_access_token(AccountService& service, std::stop_token stop = {});

}  // namespace nimbrel
