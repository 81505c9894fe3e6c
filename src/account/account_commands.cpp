/*
 * Connects the account code to the running App: the functions take the service, endpoints, desktop
 * and clock from it and hand them to the sign-in, token, feedback and support code.
 * account_service is the shared way in, so the commands and the refresh loop work on one session.
 * After a sign-in, a sign-out or a call from the loop, emit_account_changed reads the state afresh
 * and tells the windows. Window work is posted to the shell, while the loop runs on the blocking
 * pool; both keep a reference to the App, which must outlive them.
 */
#include "account/account_commands.h"

#include <memory>
#include <utility>

#include "account/access_tokens.h"
#include "account/refresh_loop.h"
#include "account/sign_in_flow.h"
#include "base/url.h"
#include "settings/service_address.h"
#include "windows/windows.h"

namespace nimbrel {

namespace {

constexpr std::string_view kIdentityEndpoint = "identity";
constexpr std::string_view kServiceEndpoint = "service";
// The loopback address of the sign-in callback, port included; tests point it
// at a port of their own (0: the system chooses) so that they never hold 47833.
constexpr std::string_view kCallbackEndpoint = "sign_in_callback";

// A window that does not exist is skipped, and a failed hide is ignored.
void hide_if_present(Shell& shell, std::string_view label) {
  if (shell.has_window(label)) (void)shell.hide_window(label);
}

}  // namespace

OAuthConfig account_oauth_config(App& app) {
  OAuthConfig config = builtin_oauth_config();
  // An endpoint ending in several slashes loses them all, since the paths are joined as plain text
  // and would otherwise hold a double slash.
  if (auto issuer = app.endpoints().find(kIdentityEndpoint)) {
    while (issuer->ends_with('/')) issuer->pop_back();
    config.issuer = std::move(*issuer);
  }
  if (auto callback = app.endpoints().find(kCallbackEndpoint)) {
    // An address that does not parse, or that yields no port, leaves the built-in port in place.
    if (auto url = parse_url(*callback); url && url->port()) config.loopback_port = *url->port();
  }
  config.ca_file = app.endpoints().ca_file();
  return config;
}

AccountServer account_server_of(App& app) {
  AccountServer server;
  if (auto text = app.endpoints().find(kServiceEndpoint)) {
    // The result is taken as it is: a configured address that is refused leaves the endpoint empty
    // and does not fall back to the compiled-in one.
    server.endpoint = resolve_service_endpoint(*text);
  } else {
    server.endpoint = service_endpoint();
  }
  server.ca_file = app.endpoints().ca_file();
  return server;
}

// Looks for a registered service first, so one registered before the first call wins and the
// process-wide service is then not touched. The configuration is built only when nothing is
// registered, so endpoints must be set by then.
AccountService& account_service(App& app) {
  if (auto registered = app.try_state<AccountService>()) return *registered;
  AccountService& shared = nimbrel::account_service(app.desktop(), account_oauth_config(app), app.clock());
  // The process-wide service is never dropped, so the handle owns nothing.
  app.manage(std::shared_ptr<AccountService>(&shared, [](AccountService*) {}));
  return *app.try_state<AccountService>();
}

bool account_signed_in(App& app) { return account_service(app).is_signed_in(); }

AccountState account_state_of(App& app) {
  AccountState state = account_service(app).read_account_state();
  // Replaces the record's server value with whether an endpoint resolved; this says nothing about
  // the server being reachable.
  state.server = account_server_of(app).endpoint.has_value();
  return state;
}

Answer account_state_answer(const AccountState& state) {
  Answer answer = Answer::object();
  answer["signed_in"] = state.signed_in;
  answer["email"] = state.email;
  answer["name"] = state.name;
  answer["server"] = state.server;
  return answer;
}

void emit_account_changed(App& app) {
  const AccountState state = account_state_of(app);
  (void)app.emit_all("account-changed", nlohmann::json(account_state_answer(state)));
  // The event has gone out by now, so windows hear of sign-ins and sign-outs alike; only the
  // signed-out case goes on to rearrange the desktop.
  if (account_signed_in(app)) return;
  // The signed-out desktop. Window requests go to the loop thread; nothing
  // here waits for them or for the agent to stop.
  app.shell().post([&app] {
    hide_overlay_window(app);
    hide_if_present(app.shell(), "settings");
    // Looked up when the posted task runs, so hooks registered after the post but before that
    // moment still count.
    if (auto hooks = app.try_state<SignedOutHooks>(); hooks && hooks->stop_agent_session) {
      app.runtime().spawn(hooks->stop_agent_session);
    }
    show_welcome_window(app);
  });
}

Result<Answer> account_sign_in(App& app, bool create) {
  AccountService& service = account_service(app);
  SignInSeams seams;
  seams.open_page = browser_opener(app.desktop());
  auto signed_in = sign_in(service, create, seams);
  // A failed sign-in returns before anything is announced or shown.
  if (!signed_in) return fail(std::move(signed_in.error()));
  emit_account_changed(app);
  // emit_account_changed returns early for a signed-in user, so the welcome window has to be asked
  // for here.
  app.shell().post([&app] { show_welcome_window(app); });
  return account_state_answer(account_state_of(app));
}

void account_sign_out(App& app) {
  // Signing out comes first, because the announcement reads the state again and takes the
  // signed-out path only if the session is gone.
  sign_out(account_service(app));
  emit_account_changed(app);
}

Answer account_state(App& app) { return account_state_answer(account_state_of(app)); }

void account_cancel_sign_in(App& app) { account_service(app).cancel_sign_in(); }

void welcome_close(App& app) { hide_if_present(app.shell(), "welcome"); }

Result<void> account_feedback(App& app, const std::string& kind, const std::string& message) {
  Desktop& desktop = app.desktop();
  return send_feedback(account_service(app), account_server_of(app), kind, message,
                       desktop.os_name() + " " + desktop.arch());
}

Result<void> account_support(App& app, std::optional<std::uint32_t> amount_cents) {
  return open_support_page(account_service(app), account_server_of(app), amount_cents,
                           browser_opener(app.desktop()));
}

Result<std::string> managed_credential(App& app, std::stop_token stop) {
  return account_access_token(account_service(app), std::move(stop));
}

void run_token_refresh_loop(App& app, std::stop_token stop) {
  // Calls the account unit's four-argument overload, not itself; the callback lets that loop
  // announce changes without knowing the App.
  run_token_refresh_loop(account_service(app), app.clock(), [&app] { emit_account_changed(app); },
                         std::move(stop));
}

JoinHandle<void> start_token_refresh_loop(App& app) {
  // The stop token comes from the pool, and the loop has to return on it before the App may be
  // destroyed.
  return app.runtime().spawn_blocking([&app](std::stop_token stop) { run_token_refresh_loop(app, stop); });
}

}  // namespace nimbrel
