#pragma once
// The account service's sign-in and sign-out, and the two identity-service
// requests they make besides the token grants: the user information read at
// sign-in and the revocation sent at sign-out.
#include <stop_token>
#include <string>
#include <string_view>

#include "account/account_records.h"
#include "account/account_service.h"
#include "account/oauth.h"
#include "base/result.h"

namespace nimbrel {

inline constexpr std::string_view kAccountUnreadableRetryText = "Your account could not be read. Try again.";
inline constexpr std::string_view kAccountUnreadableText = "Your account could not be read.";
inline constexpr std::string_view kNoEmailText = "Your account has no email address.";
inline constexpr std::string_view kNoLastingSignInText =
    "Clerk did not return a lasting sign-in. Allow the offline_access scope.";

struct UserInfo {
  std::string email;  // as sent, never empty
  std::string name;   // trimmed; empty when missing or not a string
};

// GET "/oauth/userinfo" with the access token. A status outside 200..299
// leaves "[account] userinfo answered <status>" on standard error.
Result<UserInfo> fetch_userinfo(const OAuthConfig& config, std::string_view access_token, std::stop_token stop = {});

// POSTs the revocation form (token, token_type_hint, client_id) to
// "/oauth/token/revoke" and waits until the request has ended; its outcome
// is not looked at.
void revoke_refresh_token(const OAuthConfig& config, std::string_view refresh_token, std::stop_token stop = {});

// The service's part of a sign-in: replaces the cancel signal (ending a
// sign-in still in its browser step), races the browser step against the new
// signal (the step first waits, at most 3 s, for the ended sign-in's
// listener to let go of the callback port), reads the user information, then stores the session and caches the
// access token under the access-token lock. Gives the account state read at
// the end (`server` left false), or the failing step's sentence.
Result<AccountState> sign_in(AccountService& service, bool create, const SignInSeams& seams,
                             std::stop_token stop = {});

// The service's part of a sign-out: cancels a sign-in in its browser step,
// drops the cached token and clears the session under the access-token lock,
// then revokes the refresh token of the session that was stored (whatever its
// age). Never fails.
void sign_out(AccountService& service, std::stop_token stop = {});

}  // namespace nimbrel
