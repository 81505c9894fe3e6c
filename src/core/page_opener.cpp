/*
 * Decides from the environment whether the process acts as a page opener, then checks the one
 * address and hands it to the `open` callback. The outcome tells the caller whether to end and
 * with which status: 0 only when `open` succeeded, 1 for a missing, refused or unopened address.
 */
#include "core/page_opener.h"

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "base/utf8.h"

namespace nimbrel {

namespace {

// Decodes one scalar value of valid UTF-8 at `i` and advances past it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte tells how many bytes follow. For E2 82 AC two follow, and 0x02, 0x02 and 0x2C
  // combine to U+20AC. The reads are unchecked, so the caller must validate the text first.
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return c;
}

}  // namespace

bool page_address_acceptable(std::string_view argument) {
  if (argument.size() < 8 || !argument.starts_with("https://")) return false;
  // Arguments are bytes here; anything that is not text is refused.
  if (!utf8_valid(argument)) return false;
  for (std::size_t i = 0; i < argument.size();) {
    const char32_t c = next_scalar(argument, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || is_unicode_white_space(c)) return false;
  }
  return true;
}

PageOpenerOutcome run_page_opener(int argc, const char* const* argv, const OpenAddress& open) {
  if (std::getenv("NIMBREL_OPENS_PAGES") == nullptr) return {false, 0};
  ::unsetenv("NIMBREL_OPENS_PAGES");
  ::unsetenv("BROWSER");
  if (argc < 2 || argv[1] == nullptr) return {true, 1};
  const std::string_view address(argv[1]);
  if (!page_address_acceptable(address)) return {true, 1};
  return {true, open(address) ? 0 : 1};
}

}  // namespace nimbrel
