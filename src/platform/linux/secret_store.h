#pragma once
// The user's credential store on Linux: the Secret Service over D-Bus
// (gnome-keyring, KeePassXC, …) through libsecret. Items carry the attributes
// `service` and `key` and live in the default collection. There is no file
// fallback of any kind: when no secret service can be reached, the call fails.
//
// Errors are the failure's description: "Couldn't access platform secure
// storage: …" when the service cannot be reached, "Platform secure storage
// failure: …" when it refuses, "Data is not UTF-8 encoded" for a stored value
// that is not text. A missing item is no error.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

Result<std::optional<std::string>> linux_credential_get(std::string_view service, std::string_view key);
Result<void> linux_credential_set(std::string_view service, std::string_view key, std::string_view secret);
// Removing an absent item is no error.
Result<void> linux_credential_delete(std::string_view service, std::string_view key);

}  // namespace nimbrel
