#pragma once
// Calls to the maker's account server: authenticated JSON requests under the
// service endpoint's "/api", and the two uses the account screens make of it
// (feedback, and the page of a voluntary support payment).
//
// The endpoint is https only; redirects are never followed, so the access
// token goes to the configured host and nowhere else.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_service.h"
#include "account/oauth.h"
#include "base/result.h"

namespace nimbrel {

inline constexpr std::string_view kAppVersion = "2.0.0";
inline constexpr std::string_view kAccountServerNotSetUpText = "The account server is not set up yet.";
inline constexpr std::string_view kAccountServerUnreachableText = "Could not reach the account server.";
inline constexpr std::string_view kNoPaymentPageText = "No payment page was returned.";
// Refusal texts of the server are cut to this many characters.
inline constexpr std::size_t kServerErrorLimit = 240;

struct AccountServer {
  // The accepted service endpoint (https, no trailing "/"), or none.
  std::optional<std::string> endpoint;
  // Extra trust anchor for a test server; none when shipped.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

// "The account server had a problem (error 500)."
std::string account_server_problem_text(std::uint16_t status);

// Sends `method` to endpoint + "/api" + `path` with "Authorization: Bearer
// <access token>" and, when given, `body` as compact JSON. Gives the reply's
// JSON (null for an empty or unreadable body) for a status 200..299, else the
// server's "error" text (at most 240 characters) or the problem text.
Result<nlohmann::json> account_api_call(AccountService& service, const AccountServer& server,
                                        std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body, std::stop_token stop = {});

// {"app_version":"2.0.0","kind":…,"message":…,"os":"<os> <arch>"}
nlohmann::json feedback_body(std::string_view kind, std::string_view message, std::string_view os_and_arch);
// {"amount_cents":N}, or {} without an amount.
nlohmann::json support_body(std::optional<std::uint32_t> amount_cents);

// POST "/feedback"; any 2xx reply is success.
Result<void> send_feedback(AccountService& service, const AccountServer& server, std::string_view kind,
                           std::string_view message, std::string_view os_and_arch, std::stop_token stop = {});

// POST "/billing/support", then hands the reply's https "url" to `open_page`.
Result<void> open_support_page(AccountService& service, const AccountServer& server,
                               std::optional<std::uint32_t> amount_cents, const PageOpener& open_page,
                               std::stop_token stop = {});

}  // namespace nimbrel
