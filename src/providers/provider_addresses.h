#pragma once
// Where the model vendors and the managed service live for one request: the
// vendors' API bases (named endpoints "groq", "openai", "anthropic"), the
// managed service's API base (named endpoint "service_api", else the built-in
// service address) and the extra trust anchor tests add.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

class Endpoints;

inline constexpr std::string_view kGroqApiBase = "https://api.groq.com";
inline constexpr std::string_view kOpenAiApiBase = "https://api.openai.com";
inline constexpr std::string_view kAnthropicApiBase = "https://api.anthropic.com";

struct ProviderAddresses {
  std::string groq{kGroqApiBase};
  std::string openai{kOpenAiApiBase};
  std::string anthropic{kAnthropicApiBase};
  std::string service_api;  // without a trailing "/"
  std::optional<std::filesystem::path> ca_file;
};

ProviderAddresses provider_addresses(const Endpoints& endpoints);

}  // namespace nimbrel
