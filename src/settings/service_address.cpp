/*
 * Works out the service's base address: the compiled-in endpoint with "/api" added when its text
 * is accepted, otherwise the fallback base. The free functions share one object, built at first
 * use, and the endpoint text is checked at the first query.
 */
#include "settings/service_address.h"

#include "base/text.h"
#include "base/url.h"

#ifndef NIMBREL_SERVICE_URL
#error "NIMBREL_SERVICE_URL must be defined by the build"
#endif
#ifndef NIMBREL_SERVICE_FALLBACK_API_BASE
#error "NIMBREL_SERVICE_FALLBACK_API_BASE must be defined by the build"
#endif

namespace nimbrel {

std::string_view builtin_service_endpoint_text() { return NIMBREL_SERVICE_URL; }
std::string_view builtin_fallback_api_base() { return NIMBREL_SERVICE_FALLBACK_API_BASE; }

std::optional<std::string> resolve_service_endpoint(std::string_view text) {
  const std::string_view trimmed = trim(text);
  auto url = parse_url(trimmed);
  if (!url || url->scheme() != "https") return std::nullopt;
  // Every trailing slash goes, not just one, so that `api_base` can append "/api" without doubling
  // it.
  std::string_view kept = trimmed;
  while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
  return std::string(kept);
}

ServiceAddress::ServiceAddress(std::string endpoint_text, std::string fallback_api_base)
    : endpoint_text_(std::move(endpoint_text)), fallback_api_base_(std::move(fallback_api_base)) {}

const std::optional<std::string>& ServiceAddress::endpoint() const {
  // Threads arriving together wait for a single check. A rejected text leaves the optional empty
  // and is not tried again, and the value behind the returned reference no longer changes.
  std::call_once(once_, [this] { endpoint_ = resolve_service_endpoint(endpoint_text_); });
  return endpoint_;
}

std::string ServiceAddress::api_base() const {
  const auto& endpoint = this->endpoint();
  if (endpoint) return *endpoint + "/api";
  return fallback_api_base_;
}

namespace {
const ServiceAddress& process_service_address() {
  static const ServiceAddress address{std::string(builtin_service_endpoint_text()),
                                      std::string(builtin_fallback_api_base())};
  return address;
}
}  // namespace

const std::optional<std::string>& service_endpoint() { return process_service_address().endpoint(); }
std::string service_api_base() { return process_service_address().api_base(); }

}  // namespace nimbrel
