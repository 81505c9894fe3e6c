// The screen-tools HTTP endpoint: the input is everything a client sends on
// one connection before closing it. Requests are framed from it one after the
// other, as the endpoint frames them; a refusal names a length within what
// came; a request that is whole does not depend
// on whether the peer has closed, and each authorized message is answered
// (the engine answers every tool call with a short text).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/http_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbrel::FramedRequest;
  const nimbrel::ScreenToolEngine engine = [](std::string_view, const nlohmann::json&) {
    return nimbrel::ActionOutcome::error("done");
  };
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const FramedRequest framed = nimbrel::frame_http_request(rest, true, "t0ken");
    // A refusal is answered once what it names has come, never past the end.
    if (framed.kind == FramedRequest::Kind::refused && (framed.length == 0 || framed.length > rest.size())) {
      std::abort();
    }
    if (framed.kind != FramedRequest::Kind::whole) break;
    if (framed.length == 0 || framed.length > rest.size()) std::abort();
    const FramedRequest open = nimbrel::frame_http_request(rest, false, "t0ken");
    if (open.kind != FramedRequest::Kind::whole || open.length != framed.length) std::abort();
    if (framed.request.authorized && !framed.request.foreign) {
      if (auto message = nimbrel::parse_mcp_message(framed.request.body)) {
        if (auto reply = nimbrel::handle_mcp_request(engine, *message)) (void)nimbrel::mcp_reply_text(*reply);
      }
    }
    rest.remove_prefix(framed.length);
  }
  return 0;
}
