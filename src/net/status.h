#pragma once
// HTTP status codes shown to people: the number and the standard reason phrase
// from our own table, never the reason line a server happened to send.
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

// The standard reason phrase, or "<unknown status code>" when the code has none.
std::string_view reason_phrase(std::uint16_t code);

// "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(std::uint16_t code);

}  // namespace nimbrel
