/*
 * Holds the signed-in session in memory with a copy in the credential store, and coordinates
 * sign-in attempts that may overlap. The session is loaded once at construction; after that,
 * readers take copies or test it under a shared lock, and changes go to the store first and to
 * memory second. A starting sign-in replaces the cancel signal, which ends the one before it, and
 * a browser step counts itself in until its guard object is destroyed.
 */
#include "account/account_service.h"

#include <chrono>
#include <utility>

#include "platform/desktop.h"

namespace nimbrel {

namespace {

std::optional<Session> load_session(SecretStore& store) {
  auto text = store.vault_get(kSessionKey);
  if (!text) return std::nullopt;
  auto session = read_session(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// store must stay declared before the session, because loading the session reads through it.
AccountService::AccountService(OAuthConfig config, std::shared_ptr<SecretStore> store, Clock& clock)
    : config_(std::move(config)),
      store_(std::move(store)),
      clock_(clock),
      session_(load_session(*store_)),
      cancel_signal_(std::make_shared<Notifier>()) {}

std::optional<Session> AccountService::current_session() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}

bool AccountService::is_signed_in() const {
  std::shared_lock lock(session_mutex_);
  // Tested in place under the shared lock, which spares copying the session's strings.
  return session_ && session_is_fresh(*session_, clock_.system_now());
}

AccountState AccountService::read_account_state() const {
  AccountState state;
  // Working on one copy means the freshness test, email and name all belong to the same session,
  // even if another thread replaces it meanwhile.
  auto session = current_session();
  if (!session || !session_is_fresh(*session, clock_.system_now())) return state;
  state.signed_in = true;
  state.email = std::move(session->email);
  state.name = std::move(session->name);
  return state;
}

Result<void> AccountService::store_session(Session session) {
  // Written before the lock is taken, so readers still get the previous session while the store is
  // busy.
  if (auto written = store_->vault_set(kSessionKey, write_session(session)); !written) {
    return written;
  }
  std::unique_lock lock(session_mutex_);
  session_ = std::move(session);
  return {};
}

void AccountService::clear_session() {
  // The result is not looked at: the session in memory is dropped even if the stored entry could
  // not be deleted.
  store_->vault_delete(kSessionKey);
  std::unique_lock lock(session_mutex_);
  session_.reset();
}

void AccountService::cancel_sign_in() {
  std::lock_guard lock(cancel_mutex_);
  cancel_signal_->notify_waiters();
}

AccountService::CancelListener AccountService::renew_cancel_signal() {
  std::lock_guard lock(cancel_mutex_);
  // Must fire before the slot is overwritten, since afterwards the old signal can no longer be
  // reached from here. Earlier listeners hold their own shared pointer, so it stays alive for
  // them.
  cancel_signal_->notify_waiters();
  cancel_signal_ = std::make_shared<Notifier>();
  return CancelListener{cancel_signal_, cancel_signal_->listen()};
}

std::unique_ptr<AccountService::BrowserStep> AccountService::enter_browser_step(std::chrono::milliseconds limit,
                                                                                 std::stop_token stop) {
  std::unique_lock lock(step_mutex_);
  // The result of the wait is ignored, so a timeout or a stop still counts this step in. If one
  // step is running and a second times out, the count becomes 2, and a third waits for both to
  // leave.
  step_cv_.wait_for(lock, stop, limit, [this] { return browser_steps_ == 0; });
  ++browser_steps_;
  return std::make_unique<BrowserStep>(*this);
}

void AccountService::leave_browser_step() {
  {
    std::lock_guard lock(step_mutex_);
    --browser_steps_;
  }
  // Notified after the lock is released, so a woken step does not at once block on the mutex
  // again.
  step_cv_.notify_all();
}

std::unique_ptr<AccountService> new_account_service(OAuthConfig config, std::shared_ptr<SecretStore> store,
                                                    Clock& clock) {
  return std::make_unique<AccountService>(std::move(config), std::move(store), clock);
}

AccountService& account_service(Desktop& desktop, const std::optional<OAuthConfig>& config, Clock& clock) {
  // A function-local static: built once by the first caller, concurrent first
  // callers wait for it, and it is never dropped.
  static AccountService* const service = [&] {
    auto store = std::make_shared<CredentialVault>(desktop);
    // release() gives up ownership, so no destructor runs at exit. The service keeps a reference
    // to the first caller's clock, which must therefore live as long as the process uses the
    // service.
    return new_account_service(config.value_or(builtin_oauth_config()), std::move(store), clock).release();
  }();
  return *service;
}

HttpRequest account_http_client(const OAuthConfig& config, std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(20);
  request.ca_file = config.ca_file;
  return request;
}

}  // namespace nimbrel
