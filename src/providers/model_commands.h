#pragma once
// Bodies of the four model commands. The command table reads the arguments,
// loads what is needed from the application and hands it in here.
//
//   list_models                  -> array of names for the configured provider
//   list_provider_models         -> array of names for any provider
//   list_provider_vision_models  -> the same, image-capable names only
//   test_model                   -> null when the local server answers the model
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/shell.h"
#include "providers/model_lists.h"
#include "providers/provider_addresses.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::chrono::milliseconds kModelTestTimeout{15'000};

struct ModelCommandDeps {
  ProviderAddresses addresses;
  std::function<bool()> is_signed_in;
  // The managed service's bearer credential, or its failure sentence.
  std::function<Result<std::string>()> managed_credential;
  std::stop_token stop;
};

// `config` is the freshly loaded settings. A coding agent answering the
// questions gives an empty list without asking anyone.
Result<Answer> list_models(const AppConfig& config, const ModelCommandDeps& deps);

Result<Answer> list_provider_models(std::string_view provider, std::string_view api_key, std::string_view base_url,
                                    const ProviderAddresses& addresses, std::stop_token stop = {});

Result<Answer> list_provider_vision_models(std::string_view provider, std::string_view api_key,
                                           std::string_view base_url, const ProviderAddresses& addresses,
                                           std::stop_token stop = {});

// Asks the fixed local server for three tokens of an answer to "Hi" within 15 s.
// `local_model_base` is `local_model_base(endpoints)` (local_chat.h).
Result<void> test_model(std::string_view model, std::string_view local_model_base,
                        const std::optional<std::filesystem::path>& ca_file = std::nullopt,
                        std::stop_token stop = {});

}  // namespace nimbrel
