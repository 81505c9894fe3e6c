#pragma once
// The credential-store vault: secret texts kept in the user's credential
// store (never in the data folder) under the service name "Nimbrel", by key.
// The account service keeps the signed-in session under "session".
//
// The store is reached through three credential calls (the Desktop seam's in
// the program). The size limit is checked here, so every backend refuses the
// same values: at most 2560 bytes once encoded as UTF-16 (1280 code units).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

class Desktop;

inline constexpr std::string_view kVaultService = "Nimbrel";
inline constexpr std::size_t kVaultLimitBytes = 2560;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text, or nothing when there is none or it cannot be read (the
  // second case leaves a "[vault]" line on standard error).
  virtual std::optional<std::string> vault_get(std::string_view key) = 0;
  // Stores or replaces the value; the error is the sentence for the user.
  virtual Result<void> vault_set(std::string_view key, std::string_view value) = 0;
  // Removes the value; failures only leave a "[vault]" line on standard error.
  virtual void vault_delete(std::string_view key) = 0;
};

// The credential store's three calls. Errors are the failure's description
// ("Couldn't access platform secure storage: …", "Platform secure storage
// failure: …", "Data is not UTF-8 encoded"); a missing entry is no error.
struct CredentialCalls {
  std::function<Result<std::optional<std::string>>(std::string_view service, std::string_view key)> get;
  std::function<Result<void>(std::string_view service, std::string_view key, std::string_view secret)> set;
  std::function<Result<void>(std::string_view service, std::string_view key)> remove;
};

// The calls of `desktop`, which must outlive them.
CredentialCalls credential_calls_of(Desktop& desktop);

// Number of UTF-16 code units that the UTF-8 text `text` encodes to.
std::size_t utf16_length(std::string_view text);

class CredentialVault final : public SecretStore {
 public:
  explicit CredentialVault(CredentialCalls calls) : calls_(std::move(calls)) {}
  explicit CredentialVault(Desktop& desktop) : calls_(credential_calls_of(desktop)) {}

  std::optional<std::string> vault_get(std::string_view key) override;
  Result<void> vault_set(std::string_view key, std::string_view value) override;
  void vault_delete(std::string_view key) override;

 private:
  CredentialCalls calls_;
};

}  // namespace nimbrel
