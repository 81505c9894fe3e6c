#pragma once
// One streamed chat request per agent turn: the address, headers, model and
// body each provider gets, the message converters of the OpenAI and Anthropic
// forms, and the failure texts the agent loop inspects for retries.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/user_texts.h"
#include "net/http_client.h"
#include "providers/provider_addresses.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

enum class AgentProvider { groq, openai, managed, anthropic, ollama };

// Exact, case-sensitive match; every other value is a local Ollama server.
AgentProvider agent_provider(std::string_view provider);

// Some message object carries a non-empty "images" array.
bool has_images(std::span<const nlohmann::json> messages);

// The model for the managed service: only identifiers with a "/" are sent,
// otherwise the service picks its own model (none).
std::optional<std::string> managed_model(std::span<const nlohmann::json> messages, const AppConfig& config);

// OpenAI chat form: images become image_url parts before the text part; tool
// calls and tool results pass whole, less their images.
nlohmann::json build_openai_messages(std::span<const nlohmann::json> messages);

// Anthropic form: string system contents joined by a blank line (none when no
// system text was collected) and the other messages as block lists.
struct AnthropicMessages {
  std::optional<std::string> system;
  nlohmann::json messages;  // array
};
AnthropicMessages build_anthropic_messages(std::span<const nlohmann::json> messages);

// A turn's request before its credential is added.
struct AgentTurnPlan {
  AgentProvider provider = AgentProvider::ollama;
  std::string url;
  nlohmann::json body;  // keys in ascending order
};
AgentTurnPlan plan_agent_request(std::span<const nlohmann::json> messages, std::span<const nlohmann::json> tools,
                                 bool force_tool, const AppConfig& config, const ProviderAddresses& addresses);

// How the agent run's requests travel: its limits, trust anchor and stop signal.
struct AgentClient {
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(15);
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no overall limit
  std::optional<std::filesystem::path> ca_file;
  std::stop_token stop;
};

struct AgentRequestDeps {
  ProviderAddresses addresses;
  // The managed service's bearer credential, or its failure text.
  std::function<Result<std::string>()> managed_credential;
};

// Sends the turn with streaming on and hands back the open response once its
// status is 200 to 299; otherwise the failure text ("Connection error: …",
// "HTTP <status>: <body>", the managed service's sentences). An empty tool
// list counts as none. A stop request gives "The request was cancelled.".
Result<HttpStream> send_agent_request(std::span<const nlohmann::json> messages, std::span<const nlohmann::json> tools,
                                      bool force_tool, const AgentClient& client, const AppConfig& config,
                                      const AgentRequestDeps& deps);

}  // namespace nimbrel
