/*
 * Keeps a session fresh by running one grant per cycle and choosing the next wait from how it
 * ended. The token cache stays locked for the grant alone, not for the wait, so other holders of
 * that lock get their turn between cycles.
 */
#include "account/refresh_loop.h"

#include "account/access_tokens.h"

namespace nimbrel {

std::chrono::seconds refresh_wait_after(const Result<std::string>& outcome) {
  // A missing session counts as settled, because a quicker retry could not succeed before the user
  // signs in.
  if (outcome || outcome.error() == kSignInFirstText) return kRefreshWaitSettled;
  return kRefreshWaitRetry;
}

std::chrono::seconds run_refresh_cycle(AccountService& service, const std::function<void()>& announce,
                                       std::stop_token stop) {
  const bool before = service.is_signed_in();
  Result<std::string> outcome;
  {
    // The grant always runs, whatever the cached token and the session's age.
    auto cache = service.access_token_cache().lock();
    outcome = refresh_access_token(service, *cache, std::move(stop));
  }
  if (service.is_signed_in() != before && announce) announce();
  return refresh_wait_after(outcome);
}

void run_token_refresh_loop(AccountService& service, Clock& clock, const std::function<void()>& announce,
                            std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto wait = run_refresh_cycle(service, announce, stop);
    // A false answer from the sleep ends the loop without another grant.
    if (!clock.sleep_for(wait, stop)) return;
  }
}

}  // namespace nimbrel
