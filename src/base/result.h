#pragma once
// A fallible operation's outcome: the value, or the exact sentence to show the user.
#include <expected>
#include <string>

namespace nimbrel {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return fail("Sign in to Nimbrel first.");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace nimbrel
