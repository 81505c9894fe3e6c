#pragma once
// Sentences that several units answer with, each written once.
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kSignInFirstText = "Sign in to Nimbrel first.";
inline constexpr std::string_view kOnlySettingsText = "Only Settings can do this.";
inline constexpr std::string_view kServiceUnreachableText = "Could not reach Nimbrel's server. Check your connection.";
inline constexpr std::string_view kReplyCutOffText = "The reply was cut off. Try again.";

}  // namespace nimbrel
