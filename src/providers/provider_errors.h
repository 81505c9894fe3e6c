#pragma once
// One short sentence for a failure status of the managed model service. The
// service's own message is passed on only when it is clean: no vendor or model
// names, no addresses, paths or markup; otherwise a fixed sentence by status.
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kRateLimitedSentence =
    "Too many requests (rate limit). Try again in a moment.";
inline constexpr std::string_view kBadRequestSentence =
    "The assistant could not handle that request. Try a new chat.";
inline constexpr std::string_view kSignInRefusedSentence =
    "Nimbrel did not accept your sign-in. Open Settings and check your account.";
inline constexpr std::string_view kUnavailableSentence =
    "The assistant is unavailable right now. Try again shortly.";

// `body` is the reply text, empty when it could not be read. Pure; never fails.
std::string service_error_message(std::uint16_t status, std::string_view body);

}  // namespace nimbrel
