#pragma once
// SHA-256 digest of a byte string.
#include <string>
#include <string_view>

namespace nimbrel {

// The 32 raw digest bytes.
std::string sha256(std::string_view bytes);

}  // namespace nimbrel
