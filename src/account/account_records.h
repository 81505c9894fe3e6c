#pragma once
// The records the account unit shares with the rest of the program: the
// sign-in configuration, the stored session and its JSON form, the identity
// service's token reply, the cached access token and the account as the web
// interface sees it, plus the freshness rule behind `is_signed_in`.
//
// Readers are strict (exact keys, unknown keys skipped, a repeated key
// refused, wrong types refused) and also take the array form of a record;
// writers emit every field in field order, compact.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"

namespace nimbrel {

inline constexpr std::uint16_t kCallbackPort = 47833;
// A session counts as signed in while fewer than this many seconds passed
// since its last grant (so exactly 7 days still count).
inline constexpr std::uint64_t kSessionFreshLimitSeconds = 604801;
inline constexpr std::uint64_t kDefaultTokenLifetimeSeconds = 3600;

// Fixed when the service is created.
struct OAuthConfig {
  // Base address of the identity service, no trailing "/"; the OAuth paths are
  // appended to it as text.
  std::string issuer;
  // The public client identifier (16 ASCII letters and digits).
  std::string client_id;
  // Port of the loopback callback listener on 127.0.0.1 (0 only in tests: the
  // system picks one and the redirect address names it).
  std::uint16_t loopback_port = kCallbackPort;
  // Extra trust anchor for TLS to a test identity service; none when shipped.
  std::optional<std::filesystem::path> ca_file;
};

// The compiled-in configuration (CMake cache variables NIMBREL_IDENTITY_URL
// and NIMBREL_OAUTH_CLIENT_ID) with port 47833.
OAuthConfig builtin_oauth_config();

struct Session {
  std::string refresh_token;
  std::string email;
  std::string name;
  std::uint64_t verified_at = 0;  // whole seconds since 1970 of the last grant

  friend bool operator==(const Session&, const Session&) = default;
};

// The identity service's token reply; only ever read.
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;  // null counts as absent
  std::uint64_t expires_in = kDefaultTokenLifetimeSeconds;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// In memory only.
struct AccessToken {
  std::string token;
  std::uint64_t expires_at = 0;  // seconds since 1970
};

struct AccountState {
  bool signed_in = false;
  std::string email;  // empty while signed out, never null
  std::string name;
  bool server = false;

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

Result<void> read_json(const JsonValue& value, Session& out);
Result<void> read_json(const JsonValue& value, Tokens& out);

// The whole text must be one value, white space around it allowed.
Result<Session> read_session(std::string_view text);
Result<Tokens> read_tokens(std::string_view text);

// {"refresh_token":…,"email":…,"name":…,"verified_at":N}
std::string write_session(const Session& session);
// {"signed_in":…,"email":…,"name":…,"server":…}
std::string write_account_state(const AccountState& state);

// Whole seconds since 1970 (fractions dropped); 0 when the clock lies before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// The freshness rule: a clock before 1970 counts every session fresh; a
// `verified_at` in the future gives age 0; fresh while age < 604801 s.
bool session_is_fresh(const Session& session, std::chrono::system_clock::time_point now);

}  // namespace nimbrel
