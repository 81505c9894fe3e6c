// The URL parser and the form encoding: a parsed address written out parses
// to the same address, relative addresses resolve against a full base, and
// decoded form pairs encode and decode to themselves.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const nimbrel::Url base = *nimbrel::parse_url("https://user:pw@example.com:8080/a/b/c?q=1#f");
  for (auto url : {nimbrel::parse_url(text), nimbrel::parse_url(text, base)}) {
    if (!url) continue;
    auto again = nimbrel::parse_url(url->href());
    if (!again || again->href() != url->href()) std::abort();
    (void)url->origin();
    (void)url->query_pairs();
  }
  const nimbrel::FormPairs pairs = nimbrel::form_urldecode(text);
  if (nimbrel::form_urldecode(nimbrel::form_urlencode(pairs)) != pairs) std::abort();
  (void)nimbrel::percent_decode(text);
  return 0;
}
