#pragma once
// Lower-case hexadecimal text of bytes, two digits per byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

std::string hex_lower(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace nimbrel
