// The sign-in callback page's request parser: any request head the browser
// (or another local process) sends gives an outcome and a whole reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/callback_server.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string head = nimbrel::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const nimbrel::CallbackOutcome outcome = nimbrel::parse_callback(head, "st4te");
  if (!nimbrel::callback_reply(outcome).starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
