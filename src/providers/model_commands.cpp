/*
 * Answers the commands that list a provider's models and tests one local model. The three listing
 * functions go through fetch_model_list and differ in where the provider, key and base address
 * come from: the saved settings or the caller. test_model sends its own small chat request and
 * judges it by the status alone, using the body only to explain a failure.
 */
#include "core/user_texts.h"
#include "providers/model_commands.h"

#include <fmt/core.h>

#include "net/http_client.h"
#include "providers/local_chat.h"
#include "providers/vision_models.h"
#include "settings/data_folder.h"

namespace nimbrel {

namespace {

Result<Answer> names_answer(Result<ModelNames> names) {
  if (!names) return fail(std::move(names.error()));
  return Answer(std::move(*names));
}

bool is_coding_agent(std::string_view agent) {
  return agent == "codex" || agent == "antigravity" || agent == "claude" || agent == "hermes";
}

}  // namespace

Result<Answer> list_models(const AppConfig& config, const ModelCommandDeps& deps) {
  // This comes before the provider check, so a coding agent gets an empty list without a sign-in
  // or a request.
  if (is_coding_agent(config.agent)) return Answer::array();
  if (config.provider == "managed") {
    // A missing callback counts as signed out, so the credential is only asked for once the
    // sign-in is confirmed.
    if (!deps.is_signed_in || !deps.is_signed_in()) return fail(std::string(kSignInFirstText));
    if (!deps.managed_credential) return fail(std::string(kSignInFirstText));
    auto credential = deps.managed_credential();
    if (!credential) return fail(std::move(credential.error()));
    return names_answer(fetch_model_list("managed", *credential, "", deps.addresses, deps.stop));
  }
  return names_answer(
      fetch_model_list(config.provider, api_key_for_provider(config), config.ollama_base_url, deps.addresses, deps.stop));
}

Result<Answer> list_provider_models(std::string_view provider, std::string_view api_key, std::string_view base_url,
                                    const ProviderAddresses& addresses, std::stop_token stop) {
  return names_answer(fetch_model_list(provider, api_key, base_url, addresses, stop));
}

Result<Answer> list_provider_vision_models(std::string_view provider, std::string_view api_key,
                                           std::string_view base_url, const ProviderAddresses& addresses,
                                           std::stop_token stop) {
  auto names = fetch_model_list(provider, api_key, base_url, addresses, stop);
  // A failed fetch is returned as it is; the filter only sees a list that arrived.
  if (!names) return fail(std::move(names.error()));
  return Answer(vision_models_only(provider, *names));
}

Result<void> test_model(std::string_view model, std::string_view local_model_base,
                        const std::optional<std::filesystem::path>& ca_file, std::stop_token stop) {
  HttpRequest request;
  request.method = "POST";
  request.url = local_chat_url(local_model_base);
  request.body = json_body(model_test_body(model));
  request.total_timeout = kModelTestTimeout;
  request.ca_file = ca_file;
  auto stream = HttpStream::open(request, stop);
  if (!stream) {
    // A stop can also make open fail, so it is checked first; otherwise a cancelled test would be
    // reported as a connection problem.
    if (stop.stop_requested()) return fail(std::string(kCancelledText));
    return fail(fmt::format("Cannot connect to Ollama: {}", stream.error()));
  }
  if (stream->success()) return {};  // the reply body is not read
  std::string body;
  if (auto bytes = stream->read_head()) {
    body = decode_body_text(*bytes, stream->head().header("content-type").value_or(std::string_view()));
  }
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  // {"error":"model not found"} gives just "model not found". A body that is no JSON object, or
  // has no string at "error", is returned whole by the last line.
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(std::move(body));
}

}  // namespace nimbrel
