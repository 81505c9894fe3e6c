#pragma once
// The one process-wide account service: the sign-in configuration, the
// credential-store handle, the signed-in session (behind a reader-writer
// lock held only to copy, test or replace it), the access-token cache (behind
// an arrival-order lock that its holder may keep across network requests),
// the cancel signal of the running sign-in and the count of browser steps
// holding the callback listener.
//
// Lock order: the access-token lock before the session lock; the session lock
// is never held across input, output or a wait. The cancel slot's lock is
// independent of both.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "account/account_records.h"
#include "base/result.h"
#include "net/http_client.h"
#include "runtime/clock.h"
#include "runtime/fifo_mutex.h"
#include "runtime/notify.h"
#include "vault/vault.h"

namespace nimbrel {

class Desktop;

// The credential-store key of the stored session.
inline constexpr std::string_view kSessionKey = "session";

class AccountService {
 public:
  // Loads the stored session: no entry, an unreadable entry or an entry that
  // is no readable Session all mean signed out, and the entry is left as it is.
  AccountService(OAuthConfig config, std::shared_ptr<SecretStore> store, Clock& clock = real_clock());
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  const OAuthConfig& config() const { return config_; }
  SecretStore& secret_store() const { return *store_; }
  Clock& clock() const { return clock_; }
  // Whole seconds since 1970 on the service's clock (0 before 1970).
  std::uint64_t now_seconds() const { return unix_seconds(clock_.system_now()); }

  // A copy of the stored session, whatever its age.
  std::optional<Session> current_session() const;
  // A session is stored and fresh. Cheap: a read lock and a clock read.
  bool is_signed_in() const;
  // signed_in, email and name (empty while signed out); `server` is left
  // false for whoever builds the whole state.
  AccountState read_account_state() const;

  // Writes the session to the credential store, then makes it the session in
  // memory. A refused write gives the store's text and changes nothing.
  Result<void> store_session(Session session);
  // Deletes the stored entry (its failure is the vault's to report) and drops
  // the session in memory.
  void clear_session();

  // Fires the current sign-in cancel signal; wakes only those waiting now.
  void cancel_sign_in();
  // For a starting sign-in: fires the signal in the slot (ending a sign-in
  // still waiting), puts a fresh one in its place and hands it out with a
  // ticket taken under the same lock, so a cancel or a newer sign-in that
  // comes any time later is never missed.
  struct CancelListener {
    std::shared_ptr<Notifier> signal;
    Notifier::Ticket ticket;
  };
  CancelListener renew_cancel_signal();

  // Marks a browser step (and with it the callback listener) as running
  // while it lives.
  class BrowserStep {
   public:
    explicit BrowserStep(AccountService& service) : service_(&service) {}
    BrowserStep(const BrowserStep&) = delete;
    BrowserStep& operator=(const BrowserStep&) = delete;
    ~BrowserStep() { service_->leave_browser_step(); }

   private:
    AccountService* service_;
  };
  // For a starting browser step: waits until no older one still holds the
  // callback listener (a cancelled attempt lets it go a moment after its
  // signal fired), at most `limit` or until `stop` fires, then counts this
  // step in. After the limit the step goes on and its listener finds the port
  // as it is.
  std::unique_ptr<BrowserStep> enter_browser_step(std::chrono::milliseconds limit, std::stop_token stop);

  // The cached access token, reachable only under the access-token lock.
  FifoLocked<std::optional<AccessToken>>& access_token_cache() { return access_token_; }

 private:
  OAuthConfig config_;
  std::shared_ptr<SecretStore> store_;
  Clock& clock_;

  mutable std::shared_mutex session_mutex_;
  std::optional<Session> session_;

  FifoLocked<std::optional<AccessToken>> access_token_;

  std::mutex cancel_mutex_;
  std::shared_ptr<Notifier> cancel_signal_;

  void leave_browser_step();
  std::mutex step_mutex_;
  std::condition_variable_any step_cv_;
  std::size_t browser_steps_ = 0;
};

// Builds a service with the stored session loaded, an empty token cache and
// a fresh cancel signal.
std::unique_ptr<AccountService> new_account_service(OAuthConfig config, std::shared_ptr<SecretStore> store,
                                                    Clock& clock = real_clock());

// The process-wide service, created on the first call from `config` (the
// built-in configuration when none is given) and the desktop's credential
// store, on `clock`; concurrent first callers wait for it, later callers get
// the same instance and their arguments are not looked at. It lives until the
// process ends.
AccountService& account_service(Desktop& desktop, const std::optional<OAuthConfig>& config = std::nullopt,
                                Clock& clock = real_clock());

// A request with the settings of every identity-service request: 10 s to
// connect, 20 s for the whole exchange including the body, redirects not
// followed, and the configuration's test trust anchor if any. Made afresh for
// every request.
HttpRequest account_http_client(const OAuthConfig& config, std::string method, std::string url);

}  // namespace nimbrel
