#pragma once
// One prepared question of the answer command streamed from the provider the
// settings name: Groq, OpenAI and the managed service over the compatible
// stream, Anthropic over its messages stream, any other value from the local
// model server, whose newline-delimited chat is run here. Every road keeps
// the settings' `history_max_entries`.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "providers/answer_events.h"
#include "providers/local_chat.h"
#include "providers/provider_addresses.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::string_view kScreenNote =
    "[SCREEN CONTEXT: A screenshot of the user's screen is attached for background context only. Respond "
    "directly to the user's message below. Only reference the screen if the user's message is specifically "
    "about what is shown on screen.]\n\n";
inline constexpr std::string_view kKeepShort =
    "Keep responses short and conversational. Answer only what was asked.";

struct AnswerRouting {
  ProviderAddresses addresses;
  std::string local_model_base = std::string(kLocalModelBase);  // see local_chat.h
  // The signed-in account's access token for the managed service, or the
  // failure sentence.
  std::function<Result<std::string>()> access_token;
};

// Succeeds once the answer is complete; fails with the text the page shows.
Result<void> stream_answer(const AnswerSink& sink, AnswerQuestion question, const AppConfig& settings,
                           const AnswerRouting& routing);

// The managed service's system text: trailing full stops removed, one space,
// then `kKeepShort`.
std::string managed_system_text(std::string_view system);
// The model name the managed service receives: the name when it holds "/"
// and neither "vision-instruct" nor "vision-preview", else empty.
std::string managed_answer_model(std::string_view model);

// The local road's request: system message, earlier turns as text, the user
// message with the images only on the first question.
ChatRequest local_answer_request(const AnswerQuestion& question);
// That request as it is sent: POST to the local server's chat address, with
// the 15 s connect limit of the other roads and no overall limit.
HttpRequest local_answer_http_request(const AnswerQuestion& question, const AnswerRouting& routing);

}  // namespace nimbrel
