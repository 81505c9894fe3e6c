#pragma once
// Which models a provider offers: OpenAI-style lists for "groq", "openai" and
// the managed service, a built-in list for "anthropic", the tags of a local
// Ollama server for any other provider value. One request at most per call,
// no time limit, cancellable through `stop`.
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"
#include "core/user_texts.h"
#include "providers/provider_addresses.h"

namespace nimbrel {

using ModelNames = std::vector<std::string>;

// The most a model list's reply may hold; a longer one is refused unread.
inline constexpr std::size_t kModelListBodyLimit = 16 * 1024 * 1024;

// The reply records (strict: the named member required, others skipped, a
// repeated member refused; also the one-element array form).
struct ModelEntry {
  std::string id;
};
struct ModelsResp {
  std::vector<ModelEntry> data;
};
struct ModelInfo {
  std::string name;
};
struct ModelsResponse {
  std::vector<ModelInfo> models;
};
Result<void> read_json(const JsonValue& value, ModelEntry& out);
Result<void> read_json(const JsonValue& value, ModelsResp& out);
Result<void> read_json(const JsonValue& value, ModelInfo& out);
Result<void> read_json(const JsonValue& value, ModelsResponse& out);


// The eight built-in Anthropic names, a new list on every call.
ModelNames anthropic_model_list();

// The id begins with "gpt-", "o1", "o3" or "chatgpt-" (case as written).
bool is_openai_chat_model(std::string_view id);

// How an OpenAI-style list is finished: OpenAI keeps chat models only and
// sorts descending; every other host keeps all ids and sorts ascending.
enum class ModelListOrder { openai_chat_descending, ascending };

Result<ModelNames> fetch_openai_models(std::string_view key, std::string_view models_url, ModelListOrder order,
                                       const ProviderAddresses& addresses, std::stop_token stop = {});

// The list for `provider` ("groq", "openai", "anthropic", "managed", else a
// local Ollama server at `base_url`). `key` is the API key or the managed
// credential.
Result<ModelNames> fetch_model_list(std::string_view provider, std::string_view key, std::string_view base_url,
                                    const ProviderAddresses& addresses, std::stop_token stop = {});

}  // namespace nimbrel
