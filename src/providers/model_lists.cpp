/*
 * Builds the list of model names one provider offers. fetch_model_list picks a route by the
 * provider string; a network route opens one HttpStream, reads the reply up to
 * kModelListBodyLimit, decodes it by its declared content type and parses it into the reply
 * records, of which only the names are kept. The managed route turns transport failures into fixed
 * sentences, while the OpenAI-style and local routes hand on the HTTP client's own error text.
 * Nothing is kept between calls.
 */
#include "core/user_texts.h"
#include "providers/model_lists.h"

#include <algorithm>

#include <fmt/core.h>

#include "net/http_client.h"
#include "providers/local_chat.h"
#include "providers/provider_errors.h"

namespace nimbrel {

Result<void> read_json(const JsonValue& value, ModelEntry& out) {
  RecordReader reader("ModelEntry");
  reader.field("id", out.id);
  return reader.read(value);
}
// The OpenAI-style wrapper: {"data":[{"id":"b"},{"id":"a"}]} becomes two entries, which ids_of
// flattens to b, a before sorting.
Result<void> read_json(const JsonValue& value, ModelsResp& out) {
  RecordReader reader("ModelsResp");
  reader.field("data", out.data);
  return reader.read(value);
}
Result<void> read_json(const JsonValue& value, ModelInfo& out) {
  RecordReader reader("ModelInfo");
  reader.field("name", out.name);
  return reader.read(value);
}
// The local server's wrapper names its array "models" and each entry's member "name", hence
// separate records from the OpenAI-style pair.
Result<void> read_json(const JsonValue& value, ModelsResponse& out) {
  RecordReader reader("ModelsResponse");
  reader.field("models", out.models);
  return reader.read(value);
}

// Needs neither key nor network. fetch_model_list returns it in the order written here, without
// sorting.
ModelNames anthropic_model_list() {
  return {"claude-opus-4-5",          "claude-sonnet-4-5",          "claude-haiku-4-5",
          "claude-3-5-sonnet-20241022", "claude-3-5-haiku-20241022", "claude-3-opus-20240229",
          "claude-3-sonnet-20240229",   "claude-3-haiku-20240307"};
}

// A prefix test only: "gpt-4o" passes, "whisper-1" and "text-embedding-3-small" do not.
bool is_openai_chat_model(std::string_view id) {
  return id.starts_with("gpt-") || id.starts_with("o1") || id.starts_with("o3") || id.starts_with("chatgpt-");
}

namespace {

// Carries the extra trust anchor into each list request. Authorization is left to the callers,
// because the local route sends none.
HttpRequest list_request(std::string url, const ProviderAddresses& addresses) {
  HttpRequest request;
  request.url = std::move(url);
  request.ca_file = addresses.ca_file;
  return request;
}

std::string body_text(const HttpStream& stream, std::string_view bytes) {
  return decode_body_text(bytes, stream.head().header("content-type").value_or(std::string_view()));
}

// The failure body as text; unreadable counts as empty.
std::string failure_body(HttpStream& stream) {
  // A failed read becomes empty text rather than a second error, so the caller can still report
  // the HTTP status it already has.
  auto bytes = stream.read_head();
  return bytes ? body_text(stream, *bytes) : std::string();
}

// std::string compares as unsigned bytes (char_traits<char>::lt), which is the
// byte order the lists are sorted in.
void sort_ascending(ModelNames& names) { std::stable_sort(names.begin(), names.end()); }

// Takes the reply by value so the strings can be moved out. Order and duplicates are kept.
ModelNames ids_of(ModelsResp reply) {
  ModelNames ids;
  ids.reserve(reply.data.size());
  for (auto& entry : reply.data) ids.push_back(std::move(entry.id));
  return ids;
}

Result<ModelNames> fetch_managed_models(std::string_view key, const ProviderAddresses& addresses,
                                        std::stop_token stop) {
  // Without a credential the call ends here, before any request is opened.
  if (key.empty()) return fail(std::string(kSignInFirstText));
  HttpRequest request = list_request(join_url(addresses.service_api, "/models"), addresses);
  request.headers = {{"Authorization", fmt::format("Bearer {}", key)}};
  auto stream = HttpStream::open(request, stop);
  if (!stream) {
    // A stop also shows up as a failed open, so it is asked about first; otherwise a cancelled
    // call would be reported as an unreachable service.
    if (stop.stop_requested()) return fail(std::string(kCancelledText));
    return fail(std::string(kServiceUnreachableText));
  }
  if (!stream->success()) return fail(service_error_message(stream->status(), failure_body(*stream)));
  auto bytes = stream->read_all(kModelListBodyLimit);
  if (!bytes) {
    if (stop.stop_requested()) return fail(std::string(kCancelledText));
    // The size refusal is recognised by its text, so both calls must use the same limit; with
    // different ones it would be reported as a cut-off reply.
    if (bytes.error() == body_too_large_text(kModelListBodyLimit)) return fail(std::move(bytes.error()));
    return fail(std::string(kReplyCutOffText));
  }
  auto reply = read_json_text<ModelsResp>(body_text(*stream, *bytes));
  // A body that arrives whole but does not parse gets the same sentence as a broken one.
  if (!reply) return fail(std::string(kReplyCutOffText));
  ModelNames ids = ids_of(std::move(*reply));
  sort_ascending(ids);
  return ids;
}

// Sends no key and returns the names in the server's own order, unsorted.
Result<ModelNames> fetch_local_models(std::string_view base_url, const ProviderAddresses& addresses,
                                      std::stop_token stop) {
  auto stream = HttpStream::open(list_request(local_tags_url(base_url), addresses), stop);
  if (!stream) return fail(std::move(stream.error()));
  // The status is not examined: a server may answer its tags with any status.
  auto bytes = stream->read_all(kModelListBodyLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto reply = read_json_text<ModelsResponse>(body_text(*stream, *bytes));
  if (!reply) return fail(std::string(kDecodeErrorText));
  ModelNames names;
  names.reserve(reply->models.size());
  for (auto& model : reply->models) names.push_back(std::move(model.name));
  return names;
}

}  // namespace

Result<ModelNames> fetch_openai_models(std::string_view key, std::string_view models_url, ModelListOrder order,
                                       const ProviderAddresses& addresses, std::stop_token stop) {
  HttpRequest request = list_request(std::string(models_url), addresses);
  request.headers = {{"Authorization", fmt::format("Bearer {}", key)}};
  auto stream = HttpStream::open(request, stop);
  if (!stream) return fail(std::move(stream.error()));
  if (!stream->success()) {
    std::string body = failure_body(*stream);
    // Parsing with exceptions off gives a discarded value for a body that is not JSON.
    // {"error":{"message":"Bad key"}} yields "Bad key"; any other shape falls through to the whole
    // body as the error text.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      auto error = parsed.find("error");
      if (error != parsed.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return fail(message->get<std::string>());
      }
    }
    return fail(std::move(body));
  }
  auto bytes = stream->read_all(kModelListBodyLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto reply = read_json_text<ModelsResp>(body_text(*stream, *bytes));
  if (!reply) return fail(std::string(kDecodeErrorText));
  ModelNames ids = ids_of(std::move(*reply));
  // Filtering comes before sorting, so only chat models are compared: gpt-4, whisper-1, o1 ends as
  // o1, gpt-4, since "o" sorts after "g".
  if (order == ModelListOrder::openai_chat_descending) {
    std::erase_if(ids, [](const std::string& id) { return !is_openai_chat_model(id); });
    std::stable_sort(ids.begin(), ids.end(), std::greater<>());
  } else {
    sort_ascending(ids);
  }
  return ids;
}

// Provider names are matched exactly, case included. `base_url` matters only to the last route,
// and `key` is ignored by the built-in list and the local route.
Result<ModelNames> fetch_model_list(std::string_view provider, std::string_view key, std::string_view base_url,
                                    const ProviderAddresses& addresses, std::stop_token stop) {
  if (provider == "groq") {
    return fetch_openai_models(key, join_url(addresses.groq, "/openai/v1/models"), ModelListOrder::ascending,
                               addresses, stop);
  }
  if (provider == "openai") {
    return fetch_openai_models(key, join_url(addresses.openai, "/v1/models"),
                               ModelListOrder::openai_chat_descending, addresses, stop);
  }
  if (provider == "anthropic") return anthropic_model_list();
  if (provider == "managed") return fetch_managed_models(key, addresses, stop);
  // Reached by every unmatched value, the empty string included.
  return fetch_local_models(base_url, addresses, stop);
}

}  // namespace nimbrel
