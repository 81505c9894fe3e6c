// The sign-in callback page's request reading: the head is cut from the bytes
// a browser (or another local process) sends, as the server cuts it, and
// any head gives an outcome and a whole reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/callback_server.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto open = nimbrel::callback_request_length(bytes, false);
  const auto length = nimbrel::callback_request_length(bytes, true);
  if (!length || *length > bytes.size() || (open && *open != 0 && open != length)) std::abort();
  const std::string head = nimbrel::utf8_lossy(bytes.substr(0, *length));
  const nimbrel::CallbackOutcome outcome = nimbrel::parse_callback(head, "st4te");
  if (!nimbrel::callback_reply(outcome).starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
