#pragma once
// Random (version 4) UUIDs as RFC 4122 defines them.
#include <array>
#include <cstdint>
#include <string>

namespace nimbrel {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 secure random bytes with the version nibble 4 and the variant bits 10.
UuidBytes uuid_v4_bytes();

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case, 36 characters.
std::string uuid_text(const UuidBytes& uuid);
// The same 32 lower-case digits without hyphens.
std::string uuid_simple_text(const UuidBytes& uuid);

// A new version 4 UUID in hyphenated / plain form.
std::string uuid_v4();
std::string uuid_v4_simple();

}  // namespace nimbrel
