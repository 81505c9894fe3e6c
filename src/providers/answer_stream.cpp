/*
 * Takes one prepared question to the road that its provider setting names. stream_answer first
 * settles the model and the images, then adds the screen note where it applies, and only then
 * branches, because each step reads what the one before it left in the question. Groq, OpenAI, the
 * managed service and Anthropic are given an endpoint and go to their own stream functions, while
 * the local road builds its request and line reader here and calls relay_answer itself.
 */
#include "core/user_texts.h"
#include "providers/answer_stream.h"

#include <fmt/core.h>

#include "providers/anthropic_stream.h"
#include "providers/compatible_stream.h"
#include "providers/local_chat.h"
#include "providers/provider_errors.h"

namespace nimbrel {

namespace {

// These names must match the branches of stream_answer: a provider that has a branch there but is
// absent here would have the screen note put before its prompt.
bool is_remote_provider(std::string_view provider) {
  return provider == "groq" || provider == "openai" || provider == "managed" || provider == "anthropic";
}

// Conversation entries are free-form JSON, so an entry that is no object, a missing key or a value
// that is no string gives the fallback instead of an exception.
std::string text_member(const nlohmann::json& entry, const char* key, std::string fallback) {
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

Result<void> stream_local(const AnswerSink& sink, const AnswerQuestion& question, const AnswerRouting& routing,
                          std::uint64_t history_max) {
  AnswerRoad road;
  road.send_failure = [](const std::string& client) { return connection_error_text(client); };
  // The two texts differ on this road: the event carries the body, as in "HTTP 404 Not Found:
  // <body>", while the returned text stops after the status.
  road.status_failure = [](const HttpHead& head, const std::string& body) {
    return std::pair{fmt::format("HTTP {}: {}", head.status_text(), body), fmt::format("HTTP {}", head.status_text())};
  };
  road.read_failure = [](const std::string& client) { return client; };
  road.read_line = [](std::string_view line) -> LineStep {
    auto chunk = read_chat_chunk(line);
    // The default step has record = false, so a blank or malformed line does not count towards a
    // valid reply.
    if (!chunk) return {};
    LineStep step;
    step.record = true;
    // An error outranks any content or done flag in the same record, so that record's text is
    // never relayed.
    if (chunk->error) {
      step.error = stream_error_text(*chunk->error);
      return step;
    }
    // One record may hold both the last text and the done flag, so both go into the same step.
    if (chunk->message) step.piece = std::move(chunk->message->content);
    step.stop = chunk->done.value_or(false);
    return step;
  };
  return relay_answer(sink, question, local_answer_http_request(question, routing), road, history_max);
}

}  // namespace

// "Be kind.." becomes "Be kind", then a space and kKeepShort. Only full stops at the very end go,
// so "Be kind. " with a space after the stop stays as it is.
std::string managed_system_text(std::string_view system) {
  while (system.ends_with('.')) system.remove_suffix(1);
  return fmt::format("{} {}", system, kKeepShort);
}

// "vendor/chat-large" passes unchanged, while "chat-large" and "vendor/x-vision-preview" become
// empty. compatible_chat_body then leaves the "model" key out of the request.
std::string managed_answer_model(std::string_view model) {
  if (model.find('/') == std::string_view::npos) return {};
  if (model.find("vision-instruct") != std::string_view::npos) return {};
  if (model.find("vision-preview") != std::string_view::npos) return {};
  return std::string(model);
}

HttpRequest local_answer_http_request(const AnswerQuestion& question, const AnswerRouting& routing) {
  HttpRequest request;
  request.method = "POST";
  request.url = local_chat_url(routing.local_model_base);
  request.body = json_body(chat_request_json(local_answer_request(question)));
  request.connect_timeout = kStreamConnectTimeout;
  request.ca_file = routing.addresses.ca_file;
  return request;
}

ChatRequest local_answer_request(const AnswerQuestion& question) {
  ChatRequest request;
  request.model = question.model;
  request.stream = true;
  if (question.system && !question.system->empty()) {
    request.messages.push_back({.role = "system", .content = *question.system, .images = std::nullopt});
  }
  for (const auto& entry : question.conversation) {
    // An earlier turn without a usable role is sent as "user", and one without usable content as
    // an empty text, so the number and order of turns stay the same.
    request.messages.push_back(
        {.role = text_member(entry, "role", "user"), .content = text_member(entry, "content", ""), .images = std::nullopt});
  }
  ChatMessage user{.role = "user", .content = question.prompt, .images = std::nullopt};
  if (question.conversation.empty()) user.images = question.images;
  request.messages.push_back(std::move(user));
  return request;
}

Result<void> stream_answer(const AnswerSink& sink, AnswerQuestion question, const AppConfig& settings,
                           const AnswerRouting& routing) {
  const std::string& provider = settings.provider;
  const ProviderAddresses& addresses = routing.addresses;

  // This has to run before the screen note is considered, since it can drop the images that the
  // note speaks of. The model and images are moved out here and hold nothing dependable until the
  // two assignments below.
  auto picked = pick_answer_model(std::move(question.model), std::move(question.images), settings.vision_model,
                                  provider);
  question.model = std::move(picked.model);
  question.images = std::move(picked.images);

  // The same first-question condition decides in local_answer_request whether images are attached,
  // so a follow-up gets neither note nor images.
  if (question.conversation.empty() && question.images && !is_remote_provider(provider)) {
    question.prompt = fmt::format("{}{}", kScreenNote, question.prompt);
  }

  const std::uint64_t history_max = settings.history_max_entries;
  if (provider == "groq" || provider == "openai") {
    const bool groq = provider == "groq";
    CompatibleEndpoint endpoint{
        .url = groq ? join_url(addresses.groq, "/openai/v1/chat/completions")
                    : join_url(addresses.openai, "/v1/chat/completions"),
        .key = groq ? settings.groq_api_key : settings.openai_api_key,
        .service_api_base = addresses.service_api,
        .ca_file = addresses.ca_file};
    return stream_openai_compatible(sink, question, endpoint, history_max);
  }
  if (provider == "anthropic") {
    AnthropicEndpoint endpoint{.url = join_url(addresses.anthropic, kAnthropicMessagesPath),
                               .key = settings.anthropic_api_key,
                               .ca_file = addresses.ca_file};
    return stream_anthropic(sink, question, endpoint, history_max);
  }
  if (provider == "managed") {
    // An unset token callback is treated like a signed-out account and gives the same kind of
    // failure as a callback that fails.
    auto token = routing.access_token ? routing.access_token() : Result<std::string>(fail(std::string(kSignInFirstText)));
    if (!token) {
      // relay_answer is not reached on this path, so the event is sent here. It must come before
      // the return, which moves the text away.
      sink.error(token.error());
      return fail(std::move(token.error()));
    }
    // Runs even without a system text, so the managed service is sent kKeepShort on every
    // question.
    question.system = managed_system_text(question.system.value_or(""));
    question.model = managed_answer_model(question.model);
    CompatibleEndpoint endpoint{.url = join_url(addresses.service_api, "/chat/completions"),
                                .key = std::move(*token),
                                .service_api_base = addresses.service_api,
                                .ca_file = addresses.ca_file};
    return stream_openai_compatible(sink, question, endpoint, history_max);
  }
  return stream_local(sink, question, routing, history_max);
}

}  // namespace nimbrel
