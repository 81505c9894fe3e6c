#pragma once
// One short sentence for a failure status of the managed model service. The
// service's own message is passed on only when it is clean: no vendor or model
// names, no addresses, paths or markup; otherwise a fixed sentence by status.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The text of an "error" member that a record inside a successful stream
// carries: the "message" of an error object, the error itself when it is a
// string, otherwise its compact JSON; "The reply was cut off. Try again."
// when that is blank or the error holds nothing (null, {}, []).
std::string stream_error_text(const nlohmann::json& error);
// The sentence the user sees for such an error from the managed service: the
// text when it is clean, otherwise the sentence of a failed gateway (502).
std::string service_stream_error_message(std::string_view text);

}  // namespace nimbrel
