#pragma once
// Speech to text for the overlay's microphone: the managed service's JSON
// upload, or a multipart upload to Groq's or OpenAI's transcription endpoint.
// Other providers have none ("no-stt-provider").
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "providers/provider_addresses.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::string_view kNoSttProvider = "no-stt-provider";
inline constexpr std::chrono::seconds kManagedSttTimeout{30};
// The most a transcription's reply may hold; a longer one is refused unread.
inline constexpr std::size_t kTranscriptBodyLimit = 4 * 1024 * 1024;

// The managed request's "format": first table row whose text occurs in the
// MIME type (case-sensitive), "wav" when none does.
std::string_view speech_format_for_mime(std::string_view mime_type);
// The multipart file name's extension, by the shorter table.
std::string_view upload_extension_for_mime(std::string_view mime_type);

// What a transcription needs besides its arguments.
struct TranscriptionDeps {
  std::function<bool()> is_signed_in;
  // The signed-in account's access token, or its failure text.
  std::function<Result<std::string>()> access_token;
  std::function<AppConfig()> load_config;
  ProviderAddresses addresses;
  std::chrono::milliseconds managed_timeout = kManagedSttTimeout;
  std::stop_token stop;
};

// The body of the `transcribe_audio` command: sign-in check, base64 decode
// (standard alphabet, canonical padding), settings, then `transcribe`.
Result<std::string> transcribe_audio(std::string_view audio_base64, std::string_view mime_type,
                                     const TranscriptionDeps& deps);

// Dispatch by the `provider` setting (exact match).
Result<std::string> transcribe(std::string_view audio, std::string_view mime_type, const AppConfig& config,
                               const TranscriptionDeps& deps);

// The Groq and OpenAI upload: fields "model", "response_format" = "text" and
// "file"; no time limit. The answer is the trimmed body, even when empty.
Result<std::string> transcribe_multipart(std::string_view audio, std::string_view mime_type, const std::string& url,
                                         std::string_view key, std::string_view model,
                                         const std::optional<std::filesystem::path>& ca_file = std::nullopt,
                                         std::stop_token stop = {});

}  // namespace nimbrel
