// The account service over an in-memory credential store and a manual clock:
// loading, freshness, storing and clearing, the cancel slot, and the account
// HTTP client's settings against a real loopback server.
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_service.h"
#include "account_test_support.h"
#include "platform/fake/fake_desktop.h"
#include "runtime/clock.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStore;

constexpr std::uint64_t kNow = 1'750'000'000;

class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {}

  std::unique_ptr<AccountService> make() {
    OAuthConfig config{"https://id.example", "ClientId12345678", 0, std::nullopt};
    return new_account_service(config, store_, clock_);
  }
  void put_session(const Session& session) { store_->put("session", write_session(session)); }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  ManualClock clock_;
};

TEST_F(AccountServiceTest, LoadingTreatsMissingOrUnreadableEntriesAsSignedOut) {
  EXPECT_FALSE(make()->current_session());

  const std::string broken = R"({"refresh_token":"r","email":"e","email":"f","verified_at":5})";
  store_->put("session", broken);
  auto service = make();
  EXPECT_FALSE(service->current_session());
  EXPECT_FALSE(service->is_signed_in());
  // The unreadable entry stays as it was until the next store or clear.
  EXPECT_EQ(store_->peek("session"), broken);
}

TEST_F(AccountServiceTest, FreshnessFollowsTheClockAcrossTheSevenDayBoundary) {
  put_session(Session{"r", "e@x", "N", kNow - 604800});
  auto service = make();
  EXPECT_TRUE(service->is_signed_in());
  EXPECT_EQ(service->read_account_state(), (AccountState{true, "e@x", "N", false}));

  clock_.advance(1s);  // now 604801 s since the grant
  EXPECT_FALSE(service->is_signed_in());
  EXPECT_EQ(service->read_account_state(), (AccountState{false, "", "", false}));
  ASSERT_TRUE(service->current_session());  // still stored, refresh token and all
  EXPECT_EQ(service->current_session()->refresh_token, "r");

  clock_.set_system_now(std::chrono::system_clock::time_point(-10s));  // before 1970
  EXPECT_TRUE(service->is_signed_in());
  service->clear_session();
  EXPECT_FALSE(service->is_signed_in());
}

TEST_F(AccountServiceTest, AFutureGrantTimeCountsAsSignedIn) {
  put_session(Session{"r", "e", "", kNow + 86400});
  EXPECT_TRUE(make()->is_signed_in());
}

TEST_F(AccountServiceTest, StoreWritesTheStoreFirstAndARefusalKeepsThePreviousSession) {
  auto service = make();
  const Session first{"r1", "a@x", "A", kNow};
  ASSERT_TRUE(service->store_session(first));
  EXPECT_EQ(store_->peek("session"), write_session(first));
  EXPECT_EQ(service->current_session(), first);

  store_->refuse_set("This computer could not save this securely: Platform secure storage failure: boom");
  auto refused = service->store_session(Session{"r2", "b@x", "B", kNow});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This computer could not save this securely: Platform secure storage failure: boom");
  EXPECT_EQ(service->current_session(), first);
  EXPECT_EQ(store_->peek("session"), write_session(first));
}

TEST_F(AccountServiceTest, ClearDropsTheSessionEvenWhenTheStoreKeepsIt) {
  auto service = make();
  ASSERT_TRUE(service->store_session(Session{"r", "e", "", kNow}));
  store_->keep_on_delete(true);
  service->clear_session();
  EXPECT_FALSE(service->current_session());
  // A failed delete leaves the entry, so the next start loads it again.
  EXPECT_TRUE(make()->current_session());
}

TEST_F(AccountServiceTest, CancelWakesOnlyTheSignInWaitingNow) {
  auto service = make();
  service->cancel_sign_in();  // nobody waits: no lasting effect

  auto first = service->renew_cancel_signal().signal;
  EXPECT_FALSE(first->wait_for(first->listen(), 50ms));

  std::atomic<bool> woken{false};
  const auto ticket = first->listen();
  std::thread waiter([&] { woken = first->wait(ticket); });
  // A newer sign-in fires the older one's signal and gets its own.
  auto second = service->renew_cancel_signal().signal;
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_NE(first, second);

  const auto second_ticket = second->listen();
  service->cancel_sign_in();
  EXPECT_TRUE(second->wait_for(second_ticket, 10s));
}

TEST_F(AccountServiceTest, ASignInCancelledBeforeItListensStillSeesTheCancel) {
  // The ticket comes with the signal, taken under the same lock: a newer
  // sign-in or a sign-out that comes before the older one starts waiting is
  // seen by it all the same, whichever it is.
  auto service = make();
  for (const bool by_newer_sign_in : {true, false}) {
    SCOPED_TRACE(by_newer_sign_in ? "a newer sign-in" : "a sign-out");
    auto older = service->renew_cancel_signal();
    if (by_newer_sign_in) {
      (void)service->renew_cancel_signal();
    } else {
      service->cancel_sign_in();
    }
    EXPECT_TRUE(older.signal->wait_for(older.ticket, 10s));
  }
}

TEST(ProcessWideService, IsCreatedOnceFromTheDesktopCredentialStore) {
  // The service lives until the process ends, and so must its desktop.
  static OpLog log;
  static FakeDesktop desktop(log);
  const Session stored{"r", "e@x", "N", 5};
  ASSERT_TRUE(desktop.credential_set("Nimbrel", "session", write_session(stored)));
  const OAuthConfig config{"http://127.0.0.1:9", "ClientId12345678", 0, std::nullopt};

  AccountService& first = account_service(desktop, config);
  EXPECT_EQ(first.current_session(), stored);
  EXPECT_EQ(first.config().issuer, "http://127.0.0.1:9");

  OpLog other_log;
  FakeDesktop other(other_log);
  EXPECT_EQ(&account_service(other), &first);  // later callers get the same instance

  ASSERT_TRUE(first.store_session(Session{"r2", "f@x", "", 6}));
  EXPECT_EQ(desktop.credential_peek("Nimbrel", "session"), write_session(Session{"r2", "f@x", "", 6}));
  first.clear_session();
  EXPECT_FALSE(desktop.credential_peek("Nimbrel", "session"));
}

TEST(AccountHttpClient, DoesNotFollowRedirectsAndCarriesTheLimits) {
  auto stub = nimbrel::testing::StubServer::start(
      nimbrel::testing::StubReply::full(302, {{"Location", "https://elsewhere.example/"}}, ""));
  const OAuthConfig config{stub->base_url(), "ClientId12345678", 0, std::nullopt};
  const HttpRequest request = account_http_client(config, "GET", stub->url("/oauth/userinfo"));
  EXPECT_EQ(request.connect_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(request.total_timeout, std::chrono::milliseconds(20'000));
  auto reply = send(request, 16 << 20);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("location"), "https://elsewhere.example/");
  EXPECT_EQ(stub->requests().size(), 1u);
}

}  // namespace
}  // namespace nimbrel
