/*
 * Reads, stores and removes secrets through three replaceable calls, which credential_calls_of
 * binds to a desktop. The vault adds the service name to each call and settles how errors surface:
 * a failed write is returned as a sentence for the user, while a failed read or removal is logged
 * and otherwise dropped.
 */
#include "vault/vault.h"

#include <fmt/core.h>

#include "base/log.h"
#include "platform/desktop.h"

namespace nimbrel {

CredentialCalls credential_calls_of(Desktop& desktop) {
  CredentialCalls calls;
  calls.get = [&desktop](std::string_view service, std::string_view key) {
    return desktop.credential_get(service, key);
  };
  calls.set = [&desktop](std::string_view service, std::string_view key, std::string_view secret) {
    return desktop.credential_set(service, key, secret);
  };
  calls.remove = [&desktop](std::string_view service, std::string_view key) {
    return desktop.credential_delete(service, key);
  };
  return calls;
}

// Expects valid UTF-8, as it counts lead bytes without checking the sequences. "é" gives 1, a
// four-byte emoji 2.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::optional<std::string> CredentialVault::vault_get(std::string_view key) {
  auto value = calls_.get(kVaultService, key);
  if (!value) {
    log_line("vault", "could not read {}: {}", key, value.error());
    return std::nullopt;
  }
  // A missing entry also arrives here, as an empty optional, and leaves no log line.
  return std::move(*value);
}

Result<void> CredentialVault::vault_set(std::string_view key, std::string_view value) {
  constexpr std::string_view kPrefix = "This computer could not save this securely: ";
  // Tested before the store is called, so a refused value leaves the old one in place. 1280 units
  // make 2560 bytes and pass; 1281 make 2562 and fail.
  if (utf16_length(value) * 2 > kVaultLimitBytes) {
    return fail(fmt::format("{}Attribute '{}' is longer than platform limit of {} chars", kPrefix,
                            "password encoded as UTF-16", kVaultLimitBytes));
  }
  if (auto stored = calls_.set(kVaultService, key, value); !stored) {
    return fail(fmt::format("{}{}", kPrefix, stored.error()));
  }
  return {};
}

void CredentialVault::vault_delete(std::string_view key) {
  if (auto removed = calls_.remove(kVaultService, key); !removed) {
    log_line("vault", "could not remove {}: {}", key, removed.error());
  }
}

}  // namespace nimbrel
