/*
 * Matches parts of a lower-cased model name against fixed lists to decide whether a model takes
 * images, without asking the provider. provider_accepts_images picks the rule for a provider, and
 * vision_models_only filters a list through it. pick_request_model does not consult these rules:
 * it looks for images in the conversation and returns a configured name as it stands. The
 * functions share no state, and strip_images works on a copy.
 */
#include "providers/vision_models.h"

#include <initializer_list>

#include "base/text.h"

namespace nimbrel {
namespace {

bool contains_any(std::string_view name, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// A missing member, a non-array value and an empty array all count as no images, so "images": []
// does not select the vision model.
bool has_images(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto images = message.find("images");
  return images != message.end() && images->is_array() && !images->empty();
}

}  // namespace

bool is_groq_vision_model(std::string_view model) {
  const std::string name = to_lower(model);
  return contains_any(name, {"llama-4", "llama3.2", "llama-3.2", "vision", "llava"});
}

bool is_ollama_vision_model(std::string_view model) {
  const std::string name = to_lower(model);
  return contains_any(name, {"llava", "vision", "minicpm-v", "moondream", "bakllava", "cogvlm",
                             "llama3.2", "llama-3.2", "llama4", "llama-4", "gemma3", "qwen2-vl",
                             "qwen2.5vl", "internvl", "phi3-vision", "phi-3-vision"});
}

bool is_vision_model_name(std::string_view model) {
  const std::string name = to_lower(model);
  // The bare "vl" matches anywhere in the name, so "internvl" passes although no entry spells it
  // out.
  return contains_any(name, {"vision", "vl", "gpt-4o", "claude-3", "claude-opus", "claude-sonnet",
                             "claude-haiku", "gemini", "llava", "llama-4", "llama4", "pixtral",
                             "qwen-vl", "qwen2-vl", "qwen2.5-vl", "mistral-large"});
}

bool is_openai_vision_model(std::string_view model) {
  const std::string lowered = to_lower(model);
  const std::string_view name = lowered;
  // "o1" must be the whole name or go on with "-preview" or "-202": "o1-2024-12-17" passes,
  // "o1-mini" does not.
  return name.starts_with("gpt-4o") || name.starts_with("chatgpt-4o") ||
         name.starts_with("gpt-4-turbo") || name.find("gpt-4-vision") != std::string_view::npos ||
         name == "o1" || name.starts_with("o1-preview") || name.starts_with("o1-202") ||
         name.starts_with("o3") || name.starts_with("o4");
}

bool provider_accepts_images(std::string_view provider, std::string_view model) {
  // The comparison is case-sensitive, so "Groq" would fall through to the Ollama rule.
  if (provider == "groq") return is_groq_vision_model(model);
  if (provider == "openai") return is_openai_vision_model(model);
  if (provider == "managed") return is_vision_model_name(model);
  if (provider == "anthropic") return true;
  return is_ollama_vision_model(model);
}

std::vector<std::string> vision_models_only(std::string_view provider,
                                            const std::vector<std::string>& models) {
  std::vector<std::string> kept;
  for (const auto& model : models) {
    if (provider_accepts_images(provider, model)) kept.push_back(model);
  }
  return kept;
}

const std::string& pick_request_model(std::span<const nlohmann::json> conversation,
                                      const std::string& provider,
                                      const std::string& default_model,
                                      const std::string& vision_model) {
  if (provider == "managed") return default_model;
  if (vision_model.empty()) return default_model;
  // The whole history counts, so an image in an early message still selects the vision model for a
  // later text-only turn.
  for (const auto& message : conversation) {
    if (has_images(message)) return vision_model;
  }
  return default_model;
}

std::vector<nlohmann::json> strip_images(std::span<const nlohmann::json> conversation) {
  std::vector<nlohmann::json> out;
  out.reserve(conversation.size());
  for (const auto& message : conversation) {
    out.push_back(message);
    // Erasing by key throws on JSON that is not an object, hence the check.
    if (out.back().is_object()) out.back().erase("images");
  }
  return out;
}

}  // namespace nimbrel
