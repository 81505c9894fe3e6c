#pragma once
// The account screens' commands (welcome and settings windows), the one
// announcement of every account change, and the account's hooks for the rest
// of the program: the signed-in test, the managed-service credential and the
// token refresh loop.
//
// Where the services live comes from the application's endpoints: "identity"
// (the identity service's issuer address) and "service" (the maker's
// service, accepted only as https), each falling back to its compiled-in
// address; the endpoints' CA file is an extra trust anchor for tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "account/account_records.h"
#include "account/account_server.h"
#include "account/account_service.h"
#include "base/result.h"
#include "core/app.h"
#include "platform/shell.h"
#include "runtime/pool.h"

namespace nimbrel {

// The sign-in configuration: the compiled-in one with the "identity" endpoint
// as issuer when one is set, and the endpoints' CA file.
OAuthConfig account_oauth_config(App& app);
// The account server: the "service" endpoint when set (and https), else the
// compiled-in service endpoint.
AccountServer account_server_of(App& app);

// The account service of this application: one registered as managed state
// (tests register their own), else the process-wide one, created on first use
// from `account_oauth_config` and the app's desktop and clock.
AccountService& account_service(App& app);

bool account_signed_in(App& app);
// signed_in, email, name and server (true when the service endpoint is set).
AccountState account_state_of(App& app);
// {"signed_in":…,"email":…,"name":…,"server":…} in field order.
Answer account_state_answer(const AccountState& state);

// What else ends when the user is signed out, handed in by the program (the
// account unit never reaches into the coding agents): managed state of the
// App; absent, or an empty member, means nothing more.
struct SignedOutHooks {
  // Runs as a detached task: it must hold what it needs, never the App.
  std::function<void()> stop_agent_session;
};

// Emits "account-changed" with the account state to all windows. When the
// user is then not signed in, the loop thread hides the overlay and the
// settings window, starts a detached stop of the coding-agent session and
// shows the welcome window. Never waits for any of it.
void emit_account_changed(App& app);

// Command bodies (the account-screens guard has been passed).
Result<Answer> account_sign_in(App& app, bool create);
void account_sign_out(App& app);
Answer account_state(App& app);
void account_cancel_sign_in(App& app);
void welcome_close(App& app);
Result<void> account_feedback(App& app, const std::string& kind, const std::string& message);
Result<void> account_support(App& app, std::optional<std::uint32_t> amount_cents);

// The credential of requests to the managed model service: the signed-in
// account's access token, or a sentence for the user.
Result<std::string> managed_credential(App& app, std::stop_token stop = {});

// The token refresh loop on the app's clock; returns once `stop` fires. This
// is the setup hook's `run_token_refresh_loop`.
void run_token_refresh_loop(App& app, std::stop_token stop);
// Starts the loop on the runtime's blocking pool (its waits are long).
JoinHandle<void> start_token_refresh_loop(App& app);

}  // namespace nimbrel
