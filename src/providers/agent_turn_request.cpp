/*
 * Turns a message history and optional tools into one provider's streaming POST and opens it.
 * plan_agent_request picks the provider from the settings and fills address and body through the
 * message converters, without network access; send_agent_request then adds time limits and the
 * credential, opens the stream and turns a refusal into failure text. The converters build new
 * JSON, so the caller's history stays unchanged.
 */
#include "base/json_member.h"
#include "core/user_texts.h"
#include "providers/agent_turn_request.h"

#include <fmt/format.h>

#include "base/text.h"
#include "providers/provider_errors.h"
#include "providers/vision_models.h"

namespace nimbrel {

using nlohmann::json;

namespace {

// The member `key` of an object, or null for a missing key or a non-object.
const json* member(const json& value, std::string_view key) {
  // The result points into `value` and must not outlive it. A key that holds JSON null still gives
  // a non-null pointer, so callers that need a certain type test for it themselves.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string role_of(const json& message) {
  const json* role = member(message, "role");
  return role != nullptr && role->is_string() ? role->get<std::string>() : std::string("user");
}

json without_images(json message) {
  // Erasing by key throws on a JSON value that is not an object, hence the test.
  if (message.is_object()) message.erase("images");
  return message;
}

bool has_slash(std::string_view model) { return model.find('/') != std::string_view::npos; }

}  // namespace

AgentProvider agent_provider(std::string_view provider) {
  if (provider == "groq") return AgentProvider::groq;
  if (provider == "openai") return AgentProvider::openai;
  if (provider == "managed") return AgentProvider::managed;
  if (provider == "anthropic") return AgentProvider::anthropic;
  // "Groq" with a capital matches no test above, so it goes to config.ollama_base_url and gets no
  // credential header.
  return AgentProvider::ollama;
}

bool has_images(std::span<const json> messages) {
  for (const auto& message : messages) {
    const json* images = member(message, "images");
    if (images != nullptr && images->is_array() && !images->empty()) return true;
  }
  return false;
}

// With images the vision model is tried first, then the default one. Without images a default
// model whose name marks it as a vision model is withheld: "a/X-Vision-Instruct" lower-cases to a
// name containing "vision-instruct" and gives nothing, though a turn with images could send it.
std::optional<std::string> managed_model(std::span<const json> messages, const AppConfig& config) {
  if (has_images(messages)) {
    if (!config.vision_model.empty() && has_slash(config.vision_model)) return config.vision_model;
    if (has_slash(config.default_model)) return config.default_model;
    return std::nullopt;
  }
  if (!has_slash(config.default_model)) return std::nullopt;
  // The needles are ASCII, so lower-casing ASCII letters decides as well as a
  // full mapping would.
  std::string lower = config.default_model;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("vision-instruct") != std::string::npos || lower.find("vision-preview") != std::string::npos) {
    return std::nullopt;
  }
  return config.default_model;
}

json build_openai_messages(std::span<const json> messages) {
  json out = json::array();
  for (const auto& message : messages) {
    std::string role = role_of(message);
    // The key's presence decides, even with a null value. These messages are copied whole because
    // the rebuilt forms below keep only role, content and images, and would lose members such as
    // tool_call_id that tie a result to its call.
    if (member(message, "tool_calls") != nullptr || role == "tool") {
      out.push_back(without_images(message));
      continue;
    }
    const json* images = member(message, "images");
    // An empty array passes this test although has_images ignores it; the content is then a list
    // with the text part alone.
    if (images != nullptr && images->is_array()) {
      json parts = json::array();
      for (const auto& image : *images) {
        // Image strings must be bare base64, since the prefix goes in front of them as they stand:
        // "QUJD" becomes "data:image/jpeg;base64,QUJD".
        std::string url = "data:image/jpeg;base64,";
        if (image.is_string()) url += image.get_ref<const std::string&>();
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
      }
      parts.push_back({{"type", "text"}, {"text", member_or_null(message, "content")}});
      out.push_back({{"role", std::move(role)}, {"content", std::move(parts)}});
      continue;
    }
    out.push_back({{"role", std::move(role)}, {"content", member_or_null(message, "content")}});
  }
  return out;
}

AnthropicMessages build_anthropic_messages(std::span<const json> messages) {
  AnthropicMessages out;
  out.messages = json::array();
  std::vector<std::string> system_parts;
  for (const auto& message : messages) {
    std::string role = role_of(message);
    if (role == "system") {
      const json* content = member(message, "content");
      // System messages leave the list wherever they stand, because Anthropic's Messages API takes
      // them as one top-level field. One without string content is dropped, as the `continue`
      // applies either way.
      if (content != nullptr && content->is_string()) {
        system_parts.push_back(content->get<std::string>());
      }
      continue;
    }
    json blocks = json::array();
    const json* images = member(message, "images");
    if (images != nullptr && images->is_array()) {
      for (const auto& image : *images) {
        blocks.push_back(
            {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", image}}}});
      }
    }
    blocks.push_back({{"type", "text"}, {"text", member_or_null(message, "content")}});
    out.messages.push_back({{"role", std::move(role)}, {"content", std::move(blocks)}});
  }
  if (!system_parts.empty()) {
    std::string system;
    for (std::size_t i = 0; i < system_parts.size(); ++i) {
      if (i > 0) system += "\n\n";
      system += system_parts[i];
    }
    out.system = std::move(system);
  }
  return out;
}

AgentTurnPlan plan_agent_request(std::span<const json> messages, std::span<const json> tools, bool force_tool,
                                 const AppConfig& config, const ProviderAddresses& addresses) {
  AgentTurnPlan plan;
  plan.provider = agent_provider(config.provider);
  json& body = plan.body;
  body = json::object();
  body["stream"] = true;
  // Callers test for an empty list first, so tool_choice never goes out without tools. "required"
  // makes the model call a tool, "auto" leaves the choice to it. The Anthropic and Ollama cases do
  // not call this, so `tools` and `force_tool` have no effect there.
  auto add_tools = [&] {
    body["tools"] = json(std::vector<json>(tools.begin(), tools.end()));
    body["tool_choice"] = force_tool ? "required" : "auto";
  };

  switch (plan.provider) {
    case AgentProvider::groq:
    case AgentProvider::openai: {
      const bool groq = plan.provider == AgentProvider::groq;
      plan.url = groq ? join_url(addresses.groq, "/openai/v1/chat/completions")
                      : join_url(addresses.openai, "/v1/chat/completions");
      const std::string& model = pick_request_model(messages, config);
      // The test is on the model actually picked, so image parts go only to a model it accepts;
      // for the others the images are stripped before conversion.
      const bool sees_images = groq ? is_groq_vision_model(model) : is_openai_vision_model(model);
      if (sees_images) {
        body["messages"] = build_openai_messages(messages);
      } else {
        const auto stripped = strip_images(messages);
        body["messages"] = build_openai_messages(stripped);
      }
      body["model"] = model;
      if (!tools.empty()) add_tools();
      break;
    }
    case AgentProvider::managed: {
      plan.url = join_url(addresses.service_api, "/chat/completions");
      body["messages"] = build_openai_messages(messages);
      if (auto model = managed_model(messages, config)) body["model"] = *model;
      // One image anywhere in the history is enough: as long as that message is sent along, turns
      // go out without tools and with the reply capped at 1024 tokens.
      if (has_images(messages)) {
        body["max_tokens"] = 1024;
      } else if (!tools.empty()) {
        add_tools();
      }
      break;
    }
    case AgentProvider::anthropic: {
      plan.url = join_url(addresses.anthropic, "/v1/messages");
      auto converted = build_anthropic_messages(messages);
      // The Messages API requires max_tokens in each request.
      body["max_tokens"] = 8192;
      body["messages"] = std::move(converted.messages);
      body["model"] = pick_request_model(messages, config);
      if (converted.system) body["system"] = *converted.system;
      break;
    }
    case AgentProvider::ollama: {
      plan.url = join_url(config.ollama_base_url, "/api/chat");
      // Ollama's own chat form takes an "images" array on a message, so the history needs no
      // conversion.
      body["messages"] = json(std::vector<json>(messages.begin(), messages.end()));
      body["model"] = pick_request_model(messages, config);
      break;
    }
  }
  return plan;
}

Result<HttpStream> send_agent_request(std::span<const json> messages, std::span<const json> tools, bool force_tool,
                                      const AgentClient& client, const AppConfig& config,
                                      const AgentRequestDeps& deps) {
  AgentTurnPlan plan = plan_agent_request(messages, tools, force_tool, config, deps.addresses);
  const bool managed = plan.provider == AgentProvider::managed;

  HttpRequest request;
  request.method = "POST";
  request.url = plan.url;
  request.body = json_body(plan.body);
  request.connect_timeout = client.connect_timeout;
  request.total_timeout = client.total_timeout;
  request.ca_file = client.ca_file ? client.ca_file : deps.addresses.ca_file;

  switch (plan.provider) {
    case AgentProvider::groq:
      request.headers.emplace_back("Authorization", fmt::format("Bearer {}", config.groq_api_key));
      break;
    case AgentProvider::openai:
      request.headers.emplace_back("Authorization", fmt::format("Bearer {}", config.openai_api_key));
      break;
    case AgentProvider::managed: {
      // The credential is fetched before the connection opens, so a missing sign-in or a failed
      // fetch ends the turn with no chat request sent. Calling an empty std::function would throw.
      if (!deps.managed_credential) return fail(std::string(kSignInFirstText));
      auto credential = deps.managed_credential();
      if (!credential) return fail(std::move(credential.error()));
      request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *credential));
      break;
    }
    case AgentProvider::anthropic:
      request.headers.emplace_back("x-api-key", config.anthropic_api_key);
      request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      request.headers.emplace_back("content-type", "application/json");
      break;
    case AgentProvider::ollama:
      break;
  }

  auto stream = HttpStream::open(request, client.stop);
  if (!stream) {
    // Cancellation is tested first and passed on unchanged; behind the managed test, a stop would
    // be reported as an unreachable service.
    if (stream.error() == kCancelledText) return fail(std::move(stream.error()));
    if (managed) return fail(std::string(kServiceUnreachableText));
    return fail(fmt::format("Connection error: {}", stream.error()));
  }
  if (stream->success()) return std::move(*stream);

  const auto status = stream->status();
  const std::string status_text = stream->status_text();
  auto content_type = stream->head().header("content-type");
  std::string content_type_text(content_type.value_or(""));
  auto raw = stream->read_head();
  if (!raw && raw.error() == kCancelledText) return fail(std::move(raw.error()));
  // A body that cannot be read becomes empty text, so the status is still reported.
  std::string body = raw ? decode_body_text(*raw, content_type_text) : std::string();
  if (managed) return fail(service_error_message(status, body));
  return fail(fmt::format("HTTP {}: {}", status_text, body));
}

}  // namespace nimbrel
