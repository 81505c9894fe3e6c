/*
 * Resolves the addresses once into a plain record that owns its strings, so requests need not
 * consult Endpoints again.
 */
#include "providers/provider_addresses.h"

#include "core/endpoints.h"
#include "settings/service_address.h"

namespace nimbrel {

ProviderAddresses provider_addresses(const Endpoints& endpoints) {
  ProviderAddresses out;
  out.groq = endpoints.get("groq", kGroqApiBase);
  out.openai = endpoints.get("openai", kOpenAiApiBase);
  out.anthropic = endpoints.get("anthropic", kAnthropicApiBase);
  // Only a configured base is stripped here ("base//" becomes "base"); service_api_base() is used
  // as it comes.
  if (auto service = endpoints.find("service_api")) {
    std::string_view base = *service;
    while (base.ends_with('/')) base.remove_suffix(1);
    out.service_api = std::string(base);
  } else {
    out.service_api = service_api_base();
  }
  out.ca_file = endpoints.ca_file();
  return out;
}

}  // namespace nimbrel
