/*
 * Turns recorded audio into text through the configured provider. transcribe_audio checks the
 * sign-in, decodes the base64 and loads the settings, then transcribe picks the route: Groq and
 * OpenAI take a multipart upload, the managed service takes base64 inside JSON. Each route returns
 * trimmed text or a failure sentence. Cancellation is recognised by comparing error text with
 * kCancelledText, so that text has to be passed on unchanged.
 */
#include "core/user_texts.h"
#include "providers/transcription.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "net/http_client.h"
#include "providers/agent_turn_request.h"
#include "providers/provider_errors.h"

namespace nimbrel {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Rows are tried in order and match anywhere in the type, so parameters do no harm:
// "audio/webm;codecs=opus" gives webm. "audio/mpeg" does not contain "mp3" and needs its own row.
constexpr std::array<Row, 8> kSpeechFormats{{{"webm", "webm"},
                                             {"mp4", "m4a"},
                                             {"m4a", "m4a"},
                                             {"ogg", "ogg"},
                                             {"flac", "flac"},
                                             {"aac", "aac"},
                                             {"mp3", "mp3"},
                                             {"mpeg", "mp3"}}};
// For the file name of a multipart upload; types outside these rows get the wav extension.
constexpr std::array<Row, 3> kUploadExtensions{{{"webm", "webm"}, {"mp4", "m4a"}, {"m4a", "m4a"}}};

// The first row whose needle occurs in `mime_type` wins, case included. An empty or unknown type
// gives "wav".
template <std::size_t N>
std::string_view first_match(const std::array<Row, N>& rows, std::string_view mime_type) {
  for (const auto& [needle, answer] : rows) {
    if (mime_type.find(needle) != std::string_view::npos) return answer;
  }
  return "wav";
}

// The body as text in its declared charset.
std::string body_text(const HttpHead& head, std::string_view bytes) {
  return decode_body_text(bytes, head.header("content-type").value_or(""));
}

Result<std::string> transcribe_managed(std::string_view audio, std::string_view mime_type,
                                       const TranscriptionDeps& deps) {
  const std::string url = join_url(deps.addresses.service_api, "/stt");
  // A missing callback counts as signed out; calling an empty std::function would throw.
  if (!deps.access_token) return fail(std::string(kSignInFirstText));
  auto token = deps.access_token();
  if (!token) return fail(std::move(token.error()));

  // The service gets a short format name instead of the MIME type: "audio/mp4" is sent as "m4a".
  nlohmann::json body{{"audio", base64_encode(audio, kBase64Standard)},
                      {"format", std::string(speech_format_for_mime(mime_type))}};
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_body(body);
  // Only the managed route sets a total timeout; the multipart route leaves the request's default.
  request.total_timeout = deps.managed_timeout;
  request.ca_file = deps.addresses.ca_file;

  auto stream = HttpStream::open(request, deps.stop);
  if (!stream) {
    // Cancellation keeps its own text; every other open failure becomes the unreachable sentence.
    if (stream.error() == kCancelledText) return fail(std::move(stream.error()));
    return fail(std::string(kServiceUnreachableText));
  }
  if (!stream->success()) {
    auto head = stream->read_head();
    if (!head && head.error() == kCancelledText) return fail(std::move(head.error()));
    // If the failure body cannot be read, the sentence is chosen from the status alone.
    return fail(service_error_message(stream->status(), head ? body_text(stream->head(), *head) : std::string()));
  }
  auto raw = stream->read_all(kTranscriptBodyLimit);
  // Cancellation and an oversized reply are reported as such. Other read failures continue with
  // empty text and end as kNoSttProvider below.
  if (!raw && (raw.error() == kCancelledText || raw.error() == body_too_large_text(kTranscriptBodyLimit))) {
    return fail(std::move(raw.error()));
  }
  const std::string text = raw ? body_text(stream->head(), *raw) : std::string();

  std::string transcript;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The reply may be plain text or JSON. A body that does not parse is itself the transcript,
  // while {"text":" hi "} gives "hi". JSON of another shape leaves the transcript empty.
  if (parsed.is_discarded()) {
    transcript = text;
  } else if (parsed.is_object()) {
    auto it = parsed.find("text");
    if (it != parsed.end() && it->is_string()) transcript = it->get<std::string>();
  }
  std::string trimmed(trim(transcript));
  // Blank speech results count as a failure on this route, so a success here holds at least one
  // character.
  if (trimmed.empty()) return fail(std::string(kNoSttProvider));
  return trimmed;
}

}  // namespace

std::string_view speech_format_for_mime(std::string_view mime_type) {
  return first_match(kSpeechFormats, mime_type);
}

std::string_view upload_extension_for_mime(std::string_view mime_type) {
  return first_match(kUploadExtensions, mime_type);
}

Result<std::string> transcribe_audio(std::string_view audio_base64, std::string_view mime_type,
                                     const TranscriptionDeps& deps) {
  // Tested first, so a signed-out user costs no decoding and no settings load. This gate covers
  // the Groq and OpenAI routes too, but only when entered through here; transcribe itself does not
  // check it.
  if (!deps.is_signed_in || !deps.is_signed_in()) return fail(std::string(kSignInFirstText));
  auto audio = base64_decode(audio_base64, kBase64Standard);
  if (!audio) return fail(std::move(audio.error()));
  // Without a loader the default AppConfig decides the route.
  const AppConfig config = deps.load_config ? deps.load_config() : AppConfig{};
  return transcribe(*audio, mime_type, config, deps);
}

// Takes raw audio bytes, already decoded. An empty `stt_model` selects the route's default model,
// and the managed route does not use that setting. Any provider outside the three fails without a
// request.
Result<std::string> transcribe(std::string_view audio, std::string_view mime_type, const AppConfig& config,
                               const TranscriptionDeps& deps) {
  if (config.provider == "groq") {
    return transcribe_multipart(audio, mime_type, join_url(deps.addresses.groq, "/openai/v1/audio/transcriptions"),
                                config.groq_api_key,
                                config.stt_model.empty() ? std::string_view("whisper-large-v3-turbo")
                                                         : std::string_view(config.stt_model),
                                deps.addresses.ca_file, deps.stop);
  }
  if (config.provider == "openai") {
    return transcribe_multipart(audio, mime_type, join_url(deps.addresses.openai, "/v1/audio/transcriptions"),
                                config.openai_api_key,
                                config.stt_model.empty() ? std::string_view("whisper-1")
                                                         : std::string_view(config.stt_model),
                                deps.addresses.ca_file, deps.stop);
  }
  if (config.provider == "managed") return transcribe_managed(audio, mime_type, deps);
  return fail(std::string(kNoSttProvider));
}

Result<std::string> transcribe_multipart(std::string_view audio, std::string_view mime_type, const std::string& url,
                                         std::string_view key, std::string_view model,
                                         const std::optional<std::filesystem::path>& ca_file, std::stop_token stop) {
  // The type is copied into the file part below, so a malformed one is refused before the form is
  // built.
  if (!valid_media_type(mime_type)) return fail(std::string(kBuilderErrorText));
  MultipartBody form;
  form.parts.push_back(MultipartPart{"model", std::string(model), std::nullopt, std::nullopt});
  // Asks for a plain-text reply, which is why the success branch trims the body without parsing
  // JSON.
  form.parts.push_back(MultipartPart{"response_format", "text", std::nullopt, std::nullopt});
  // Only this part carries a file name and a media type: "audio/mp4" is uploaded as "audio.m4a".
  form.parts.push_back(MultipartPart{"file", std::string(audio),
                                     fmt::format("audio.{}", upload_extension_for_mime(mime_type)),
                                     std::string(mime_type)});
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  request.body = std::move(form);
  request.ca_file = ca_file;

  auto stream = HttpStream::open(request, stop);
  if (!stream) return fail(std::move(stream.error()));
  if (stream->success()) {
    auto raw = stream->read_all(kTranscriptBodyLimit);
    if (!raw) return fail(std::move(raw.error()));
    // Unlike the managed route, a blank transcript is returned as an empty success.
    return std::string(trim(body_text(stream->head(), *raw)));
  }
  auto raw = stream->read_head();
  // Only cancellation replaces the HTTP failure; with any other read error the status is still
  // reported, followed by empty text.
  if (!raw && raw.error() == kCancelledText) return fail(std::move(raw.error()));
  const std::string text = raw ? body_text(stream->head(), *raw) : std::string();
  return fail(fmt::format("STT HTTP {}: {}", stream->status_text(), text));
}

}  // namespace nimbrel
