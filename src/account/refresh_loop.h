#pragma once
// The background token refresh: one grant at once, then one every 12 hours
// (15 minutes after a transient failure). Each grant moves the session's
// `verified_at` to the present, so a running assistant stays signed in past
// the 7-day limit; a change of the signed-in answer across a grant is
// announced.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "account/account_service.h"
#include "base/result.h"
#include "runtime/clock.h"

namespace nimbrel {

inline constexpr std::chrono::seconds kRefreshWaitSettled{43200};
inline constexpr std::chrono::seconds kRefreshWaitRetry{900};

// 43200 s after a grant or after "Sign in to Nimbrel first." (no session, or
// the refresh token was rejected); 900 s after any other failure.
std::chrono::seconds refresh_wait_after(const Result<std::string>& outcome);

// One cycle: note the signed-in answer, grant under the access-token lock,
// call `announce` (after the lock is released) when the answer changed.
// Gives the wait before the next cycle.
std::chrono::seconds run_refresh_cycle(AccountService& service, const std::function<void()>& announce,
                                       std::stop_token stop = {});

// Cycles and waits on `clock` until `stop` fires (in the product: until the
// process ends).
void run_token_refresh_loop(AccountService& service, Clock& clock, const std::function<void()>& announce,
                            std::stop_token stop);

}  // namespace nimbrel
