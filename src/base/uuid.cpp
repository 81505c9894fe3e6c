/*
 * Draws 16 random bytes, stamps the version and variant bits into them, and writes them as
 * lower-case hex with or without hyphens.
 */
#include "base/uuid.h"

#include <string_view>

#include "base/hex.h"
#include "base/random.h"

namespace nimbrel {

UuidBytes uuid_v4_bytes() {
  UuidBytes uuid;
  fill_random(uuid);
  // The masks keep the remaining random bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_simple_text(const UuidBytes& uuid) { return hex_lower(uuid); }

std::string uuid_text(const UuidBytes& uuid) {
  const std::string digits = hex_lower(uuid);
  const std::string_view d = digits;
  std::string out;
  out.reserve(36);
  out.append(d.substr(0, 8)).append("-");
  out.append(d.substr(8, 4)).append("-");
  out.append(d.substr(12, 4)).append("-");
  out.append(d.substr(16, 4)).append("-");
  out.append(d.substr(20, 12));
  return out;
}

std::string uuid_v4() { return uuid_text(uuid_v4_bytes()); }

std::string uuid_v4_simple() { return uuid_simple_text(uuid_v4_bytes()); }

}  // namespace nimbrel
