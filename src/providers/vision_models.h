#pragma once
// Which models accept images, decided from the model name alone (one rule per
// provider family), plus the model choice and image stripping of a request.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

// Each rule lower-cases the whole name (full Unicode mapping) before testing.
bool is_groq_vision_model(std::string_view model);
bool is_openai_vision_model(std::string_view model);
bool is_ollama_vision_model(std::string_view model);
bool is_vision_model_name(std::string_view model);  // the managed service

// The rule of a provider: "groq", "openai", "managed", "anthropic" (every name
// accepts images); any other value means a local Ollama server.
bool provider_accepts_images(std::string_view provider, std::string_view model);

// The names of `models` that the provider's rule accepts, in list order.
std::vector<std::string> vision_models_only(std::string_view provider,
                                            const std::vector<std::string>& models);

// The model to send: `default_model` for "managed"; otherwise `vision_model`
// when it is set and some message object carries a non-empty "images" array;
// else `default_model`. The result refers to one of the arguments.
const std::string& pick_request_model(std::span<const nlohmann::json> conversation,
                                      const std::string& provider,
                                      const std::string& default_model,
                                      const std::string& vision_model);

// Same, reading `provider`, `default_model` and `vision_model` from a settings record.
template <class Settings>
const std::string& pick_request_model(std::span<const nlohmann::json> conversation,
                                      const Settings& settings) {
  return pick_request_model(conversation, settings.provider, settings.default_model,
                            settings.vision_model);
}
// The result refers into the settings, so a temporary record is refused.
template <class Settings>
const std::string& pick_request_model(std::span<const nlohmann::json> conversation,
                                      const Settings&& settings) = delete;

// A copy of the conversation whose message objects lack the "images" member
// (whatever it held); other messages are copied unchanged, order kept.
std::vector<nlohmann::json> strip_images(std::span<const nlohmann::json> conversation);

}  // namespace nimbrel
