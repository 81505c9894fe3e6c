#pragma once
// The address of the maker's service, built into the program.
//
// The built-in endpoint text is accepted once per process when it is an
// absolute https address; the accepted text is kept as written (trimmed, any
// trailing "/" removed). Without an accepted endpoint, `service_api_base`
// falls back to the built-in fallback base, which is also the default of the
// `managed_endpoint` setting. Both texts are compiled in; nothing at run time
// changes them.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The compiled-in texts.
std::string_view builtin_service_endpoint_text();
std::string_view builtin_fallback_api_base();

// The endpoint that `text` gives: nothing unless it parses as an absolute
// https address.
std::optional<std::string> resolve_service_endpoint(std::string_view text);

// A once-initialised endpoint cell; the process-wide one is behind the two
// free functions below, tests build their own.
class ServiceAddress {
 public:
  ServiceAddress(std::string endpoint_text, std::string fallback_api_base);
  const std::optional<std::string>& endpoint() const;
  std::string api_base() const;

 private:
  std::string endpoint_text_;
  std::string fallback_api_base_;
  mutable std::once_flag once_;
  mutable std::optional<std::string> endpoint_;
};

// The process-wide endpoint, from the compiled-in texts.
const std::optional<std::string>& service_endpoint();
std::string service_api_base();

}  // namespace nimbrel
