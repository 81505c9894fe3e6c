/*
 * Turns account actions into authenticated JSON requests and reduces what comes back to a JSON
 * value or a sentence for the user. Both actions build a small body and pass it through one shared
 * call, which checks the endpoint, obtains an access token and sends the request. Feedback needs
 * only success or failure, while the support page also takes an address out of the reply and hands
 * it to the opener. Nothing is remembered between calls here; the token comes from the service
 * passed in.
 */
#include "account/account_server.h"

#include <utility>

#include <fmt/core.h>

#include "account/access_tokens.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"

namespace nimbrel {

std::string account_server_problem_text(std::uint16_t status) {
  return fmt::format("The account server had a problem (error {}).", status);
}

Result<nlohmann::json> account_api_call(AccountService& service, const AccountServer& server,
                                        std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body, std::stop_token stop) {
  // Tested before a token is asked for, so a server that is not set up costs no token work, and
  // the endpoint can be dereferenced below.
  if (!server.endpoint) return fail(std::string(kAccountServerNotSetUpText));
  auto token = account_access_token(service, stop);
  if (!token) return fail(std::move(token.error()));

  HttpRequest request;
  request.method = std::string(method);
  request.url = *server.endpoint + "/api" + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) request.body = json_body(*body);
  request.connect_timeout = server.connect_timeout;
  request.total_timeout = server.total_timeout;
  request.ca_file = server.ca_file;

  auto stream = HttpStream::open(request, stop);
  if (!stream) {
    // This one text is passed on unchanged. Every other failure to open becomes the same
    // unreachable sentence, so the transport's own wording does not get to the user.
    if (stream.error() == kBuilderErrorText) return fail(std::move(stream.error()));
    return fail(std::string(kAccountServerUnreachableText));
  }
  nlohmann::json value;  // null unless the whole body arrived and is JSON
  // A failed read or a body that is not JSON leaves the value null. The parse runs with exceptions
  // off, so bad JSON comes back as discarded instead of throwing.
  if (auto text = stream->success() ? stream->read_all(kAccountBodyLimit) : stream->read_head()) {
    auto parsed = nlohmann::json::parse(utf8_lossy(*text), nullptr, false);
    if (!parsed.is_discarded()) value = std::move(parsed);
  }
  // A success status counts even when the value is null, so a caller must test the type before
  // looking inside, as open_support_page does.
  if (stream->success()) return value;

  // With status 409, {"error":"Too many"} gives "Too many". With status 500, {"error":7} or an
  // HTML page falls through to "The account server had a problem (error 500)."
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      return fail(std::string(take_chars(error->get_ref<const std::string&>(), kServerErrorLimit)));
    }
  }
  return fail(account_server_problem_text(stream->status()));
}

nlohmann::json feedback_body(std::string_view kind, std::string_view message, std::string_view os_and_arch) {
  return nlohmann::json{{"app_version", kAppVersion}, {"kind", kind}, {"message", message}, {"os", os_and_arch}};
}

nlohmann::json support_body(std::optional<std::uint32_t> amount_cents) {
  // Starting from an object keeps the body {} when there is no amount; a default-constructed value
  // would be sent as null.
  nlohmann::json body = nlohmann::json::object();
  if (amount_cents) body["amount_cents"] = *amount_cents;
  return body;
}

Result<void> send_feedback(AccountService& service, const AccountServer& server, std::string_view kind,
                           std::string_view message, std::string_view os_and_arch, std::stop_token stop) {
  auto reply = account_api_call(service, server, "POST", "/feedback", feedback_body(kind, message, os_and_arch),
                                std::move(stop));
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

Result<void> open_support_page(AccountService& service, const AccountServer& server,
                               std::optional<std::uint32_t> amount_cents, const PageOpener& open_page,
                               std::stop_token stop) {
  auto reply = account_api_call(service, server, "POST", "/billing/support", support_body(amount_cents),
                                std::move(stop));
  if (!reply) return fail(std::move(reply.error()));
  // Points into the reply, so the reply must stay alive until the opener has returned.
  const nlohmann::json* url = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("url"); it != reply->end()) url = &*it;
  }
  if (url == nullptr || !url->is_string()) return fail(std::string(kNoPaymentPageText));
  const auto& address = url->get_ref<const std::string&>();
  if (address.size() < 8 || !address.starts_with("https://")) return fail(std::string(kNoPaymentPageText));
  return open_page(address);
}

}  // namespace nimbrel
