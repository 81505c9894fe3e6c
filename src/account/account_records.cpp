/*
 * Converts the account records to and from JSON and holds the clock arithmetic behind session
 * freshness. The read_session and read_tokens wrappers parse the text and reach the matching
 * read_json overload through the record type. What write_session produces is what read_session
 * takes back, so a field added to one needs adding to the other.
 */
#include "account/account_records.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

#ifndef NIMBREL_IDENTITY_URL
#error "NIMBREL_IDENTITY_URL must be defined by the build"
#endif
#ifndef NIMBREL_OAUTH_CLIENT_ID
#error "NIMBREL_OAUTH_CLIENT_ID must be defined by the build"
#endif

namespace nimbrel {

OAuthConfig builtin_oauth_config() {
  OAuthConfig config;
  config.issuer = NIMBREL_IDENTITY_URL;
  config.client_id = NIMBREL_OAUTH_CLIENT_ID;
  config.loopback_port = kCallbackPort;
  return config;
}

Result<void> read_json(const JsonValue& value, Session& out) {
  RecordReader reader("Session");
  reader.field("refresh_token", out.refresh_token);
  reader.field("email", out.email);
  // The only session field with a default: a text without a name still reads, giving an empty one.
  reader.field("name", out.name, std::string());
  reader.field("verified_at", out.verified_at);
  return reader.read(value);
}

Result<void> read_json(const JsonValue& value, Tokens& out) {
  RecordReader reader("Tokens");
  reader.field("access_token", out.access_token);
  reader.field("refresh_token", out.refresh_token);
  // A reply that omits the lifetime is treated as lasting 3600 s.
  reader.field("expires_in", out.expires_in, kDefaultTokenLifetimeSeconds);
  return reader.read(value);
}

Result<Session> read_session(std::string_view text) { return read_json_text<Session>(text); }

Result<Tokens> read_tokens(std::string_view text) { return read_json_text<Tokens>(text); }

std::string write_session(const Session& session) {
  // The ordered type keeps keys in the order they are assigned; the plain nlohmann object would
  // sort them.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["refresh_token"] = session.refresh_token;
  object["email"] = session.email;
  object["name"] = session.name;
  object["verified_at"] = session.verified_at;
  return to_json_text(object);
}

std::string write_account_state(const AccountState& state) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["signed_in"] = state.signed_in;
  object["email"] = state.email;
  object["name"] = state.name;
  object["server"] = state.server;
  return to_json_text(object);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Must come before the cast, which would turn a negative count into a huge unsigned number. A
  // clock at 1.9 s gives 1.
  if (since < since.zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool session_is_fresh(const Session& session, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < since.zero()) return true;
  const std::uint64_t seconds = unix_seconds(now);
  // The comparison keeps the unsigned subtraction from wrapping: with verified_at 100 and the
  // clock at 40 the age is 0, not an enormous value that would end the session. An age of 604800
  // is still fresh and 604801 is not.
  const std::uint64_t age = seconds > session.verified_at ? seconds - session.verified_at : 0;
  return age < kSessionFreshLimitSeconds;
}

}  // namespace nimbrel
