#pragma once
// Bytes from the system's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nimbrel {

// Fills `out` with cryptographically secure random bytes. The process stops
// rather than hand out predictable bytes when no secure source works.
void fill_random(std::span<std::uint8_t> out);

std::string random_bytes(std::size_t count);

}  // namespace nimbrel
