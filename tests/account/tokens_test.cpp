// Access tokens and the background refresh against a scripted loopback
// identity service: the 60 s reuse margin, one grant for many callers, the
// refresh grant's outcome table and the refresh loop's waits on the manual
// clock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/access_tokens.h"
#include "account/refresh_loop.h"
#include "account_test_support.h"
#include "base/url.h"
#include "runtime/clock.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::MemoryStore;
using nimbrel::testing::StubReply;
using nimbrel::testing::StubRequest;
using nimbrel::testing::StubServer;

// Runs the token functions over real loopback HTTP while the clock stands at a chosen second, so
// expiry and freshness can be compared exactly. A test writes a session to the in-memory store,
// puts a token in the service's cache and queues replies on the token endpoint; it then compares
// the returned text with the cache, the session, the store and the number of requests. The service
// is built on first use, so sessions are stored before that. The loop tests run the refresh loop
// on its own thread and take the clock's count of sleepers as the sign that a cycle has finished.
constexpr std::uint64_t kNow = 1'750'000'000;
const HeaderList kJson = {{"Content-Type", "application/json"}};

// An identity service whose token endpoint answers from a queue of replies
// (the last one repeats).
class TokenEndpoint {
 public:
  TokenEndpoint() {
    server_ = StubServer::start([this](const StubRequest&) {
      std::lock_guard lock(mutex_);
      StubReply reply = replies_.front();
      // The last reply is never removed, so front() always has something to return. With a 503 and
      // then a grant queued, the first request gets the 503, and the second and later ones get the
      // grant.
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      return reply;
    });
  }
  // Replaces the whole queue instead of adding to it. The list must hold at least one reply,
  // because the handler takes front() without a check.
  void answer(std::vector<StubReply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  std::vector<testing::StubRequest> requests() const { return server_->requests(); }
  std::string base_url() const { return server_->base_url(); }

 private:
  std::unique_ptr<StubServer> server_;
  std::mutex mutex_;
  // A request that arrives before answer() is called gets this 500.
  std::vector<StubReply> replies_ = {StubReply::full(500, {}, "")};
};

// Fixes only the status and the content type. The body goes out as given, so the failure table
// also uses it for a 200 whose body is not JSON.
StubReply granted(std::string body) { return StubReply::full(200, kJson, std::move(body)); }

class TokensTest : public ::testing::Test {
 protected:
  // Sets the wall clock to kNow, so `kNow - n` in a test means n seconds ago and `kNow + n` means
  // n seconds from now.
  TokensTest() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {}

  // Builds the service on the first call and returns that same one afterwards. The issuer
  // therefore counts only on the call that builds; an empty one selects the loopback endpoint.
  // Creation takes no lock, so tests with threads call this once before they start them.
  AccountService& service(std::string issuer = "") {
    if (!service_) {
      OAuthConfig config{issuer.empty() ? identity_.base_url() : issuer, "ClientId12345678", 0, std::nullopt};
      service_ = new_account_service(config, store_, clock_);
    }
    return *service_;
  }
  // Writes to the store directly, not through the service, so it belongs before the first
  // service() call. The default grant time is fresh; freshness ends after 604800 s, so `kNow -
  // 604801` gives a session that is stale by one second.
  void signed_in(std::uint64_t verified_at = kNow, std::string refresh = "rt-old") {
    store_->put("session", write_session(Session{std::move(refresh), "a@x.org", "Ann", verified_at}));
  }
  // Builds the service if there is none yet. The lock is a temporary that ends with the statement,
  // so the cache is free again for the call under test.
  void cache(std::string token, std::uint64_t expires_at) {
    *service().access_token_cache().lock() = AccessToken{std::move(token), expires_at};
  }
  std::optional<AccessToken> cached() { return *service().access_token_cache().lock(); }
  // Counts the requests the endpoint received, whether it granted or refused them.
  std::size_t grants() const { return identity_.requests().size(); }

  TokenEndpoint identity_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  ManualClock clock_;
  // Declared last and so destroyed first, while the clock and the store it was built with still
  // exist.
  std::unique_ptr<AccountService> service_;
};

TEST_F(TokensTest, ACachedTokenIsReusedOnlyWithMoreThanSixtySecondsLeft) {
  signed_in();
  identity_.answer({granted(R"({"access_token":"fresh","expires_in":600})")});

  // 61 s left is more than the margin of 60, so the token is returned without a request. Exactly
  // 60 s left, as below, already causes a grant.
  cache("cached", kNow + 61);
  EXPECT_EQ(account_access_token(service()), "cached");
  EXPECT_EQ(grants(), 0u);

  cache("cached", kNow + 60);
  EXPECT_EQ(account_access_token(service()), "fresh");
  EXPECT_EQ(grants(), 1u);
  // The new expiry is the clock's time plus the reply's expires_in: kNow + 600.
  EXPECT_EQ(cached()->expires_at, kNow + 600);

  // The refresh form: exactly three fields, in order.
  const auto request = identity_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/oauth/token");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form_urldecode(request.body),
            (FormPairs{{"grant_type", "refresh_token"}, {"refresh_token", "rt-old"}, {"client_id", "ClientId12345678"}}));
}

// The cached token has 3000 s left, far above the margin, yet it is passed over because the
// session is one second older than seven days. Only a grant can renew the session's time.
TEST_F(TokensTest, AStaleSessionRefreshesEvenWithAValidCachedToken) {
  signed_in(kNow - 604801);
  cache("cached", kNow + 3000);
  ASSERT_FALSE(service().is_signed_in());
  identity_.answer({granted(R"({"access_token":"fresh","refresh_token":"rt-new"})")});

  EXPECT_EQ(account_access_token(service()), "fresh");
  EXPECT_TRUE(service().is_signed_in());
  // The grant replaces the refresh token and sets the time to kNow; the email and the name are
  // carried over from the old session.
  EXPECT_EQ(service().current_session(), (Session{"rt-new", "a@x.org", "Ann", kNow}));
  EXPECT_EQ(store_->peek("session"), write_session(Session{"rt-new", "a@x.org", "Ann", kNow}));
  EXPECT_EQ(cached()->expires_at, kNow + 3600);  // no expires_in: one hour
}

// The first caller holds the cache lock through its grant. Each of the others then gets the lock
// in turn, finds a token with 3600 s left and returns it without a request of its own.
TEST_F(TokensTest, TenConcurrentCallersWithAnEmptyCacheCauseOneGrant) {
  signed_in();
  // A slow grant, so that every caller is queued on the lock while it runs.
  StubReply slow = granted(R"({"access_token":"shared","expires_in":3600})");
  // The pause goes in front of the reply's first step, so not even the status line is sent for 200
  // ms.
  slow.steps.insert(slow.steps.begin(), testing::StubStep{testing::StubStep::Kind::pause, "", 200ms, 0});
  identity_.answer({slow});
  // Built here on the test's thread, because ten threads calling service() could each try to build
  // it.
  AccountService& shared = service();

  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<Result<std::string>> answers(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] { answers[i] = account_access_token(shared); });
  }
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "shared");
  EXPECT_EQ(grants(), 1u);
}

// The left-over token would be valid for another 3000 s, so the refusal shows that a session is
// required before the cache is used.
TEST_F(TokensTest, NoSessionAsksForASignInWithoutARequest) {
  cache("left-over", kNow + 3000);
  EXPECT_EQ(account_access_token(service()), std::unexpected(std::string(kSignInFirstText)));
  EXPECT_EQ(grants(), 0u);
  EXPECT_EQ(cached()->token, "left-over");  // not touched
}

// A null refresh_token counts as a missing one: "rt-keep" stays, while the grant time still moves
// from kNow - 100 to kNow.
TEST_F(TokensTest, AReplyWithoutARefreshTokenKeepsTheStoredOne) {
  signed_in(kNow - 100, "rt-keep");
  identity_.answer({granted(R"({"access_token":"a1","refresh_token":null,"expires_in":120})")});
  // refresh_access_token works on the cache value its caller has locked. The checks below read
  // through the same lock, since cached() would try to take it again.
  auto locked = service().access_token_cache().lock();
  EXPECT_EQ(refresh_access_token(service(), *locked), "a1");
  EXPECT_EQ(service().current_session(), (Session{"rt-keep", "a@x.org", "Ann", kNow}));
  EXPECT_EQ((*locked)->expires_at, kNow + 120);
}

// Failures of the grant: the text, whether the cache and the session survive,
// the standard-error line, and the loop's next wait.
struct GrantFailure {
  const char* name;
  std::optional<StubReply> reply;  // none: nobody listens
  const char* text;
  // When true, the cached token, the service's session and the stored entry must all be gone; when
  // false, the old token and session must remain.
  bool signs_out;
  const char* log;  // "" for no line
  std::chrono::seconds wait;
};

// Only invalid_grant signs the user out, and with nothing left to refresh the loop waits 43200 s,
// twelve hours. The other failures may pass, so they keep everything and wait 900 s. A line is
// logged only for an error status other than invalid_grant, with "?" where the body gives no code.
TEST_F(TokensTest, FailedGrantsFollowTheTable) {
  const std::vector<GrantFailure> cases = {
      {"invalid_grant", StubReply::full(400, kJson, R"({"error":"invalid_grant","error_description":"x"})"),
       "Sign in to Nimbrel first.", true, "", 43200s},
      {"other code", StubReply::full(401, kJson, R"({"error":"invalid_client"})"),
       "The sign-in service had a problem. Try again shortly.", false,
       "[account] token request answered 401 Unauthorized: invalid_client\n", 900s},
      {"html 500", StubReply::full(500, {{"Content-Type", "text/html"}}, "<html>oops</html>"),
       "The sign-in service had a problem. Try again shortly.", false,
       "[account] token request answered 500 Internal Server Error: ?\n", 900s},
      {"200 not json", granted("<html></html>"), "Sign-in gave an unreadable reply.", false, "", 900s},
      {"200 without access_token", granted(R"({"refresh_token":"r"})"), "Sign-in gave an unreadable reply.", false,
       "", 900s},
      {"no listener", std::nullopt, "Could not reach the sign-in service. Check your connection.", false, "", 900s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<MemoryStore>();
    // Without the reset, service(issuer) would return the previous case's service and ignore the
    // new address.
    service_.reset();
    signed_in();
    std::string issuer;
    if (c.reply) {
      identity_.answer({*c.reply});
    } else {
      // Port 0 lets the system pick a free port, which is read while the listener is still open.
      auto closed = TcpListener::bind_loopback(0);
      issuer = "http://127.0.0.1:" + std::to_string(closed->port());
    }  // the listener closes here: nothing answers on that port
    // Must come before cache(), which calls service() without an issuer and would build it for the
    // loopback endpoint.
    service(issuer);
    cache("old", kNow + 30);

    ::testing::internal::CaptureStderr();
    std::chrono::seconds wait{};
    Result<std::string> outcome;
    {
      // The lock is held only in this block; cached() takes it again further down.
      auto locked = service().access_token_cache().lock();
      outcome = refresh_access_token(service(), *locked);
      wait = refresh_wait_after(outcome);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(outcome, std::unexpected(std::string(c.text)));
    EXPECT_EQ(wait, c.wait);
    if (c.signs_out) {
      EXPECT_FALSE(cached());
      EXPECT_FALSE(service().current_session());
      EXPECT_FALSE(store_->peek("session"));
    } else {
      EXPECT_EQ(cached()->token, "old");
      EXPECT_EQ(service().current_session()->refresh_token, "rt-old");
    }
  }
}

// The grant itself succeeds, but the new session cannot be saved. The new access token is then not
// kept either, so cache and session stay as they were, down to the grant time of kNow - 50.
TEST_F(TokensTest, ARefusedStoreKeepsCacheAndSession) {
  signed_in(kNow - 50);
  // 30 s left is inside the 60 s margin, so the call does try a grant.
  cache("old", kNow + 30);
  identity_.answer({granted(R"({"access_token":"new","refresh_token":"rt-new"})")});
  store_->refuse_set("This computer could not save this securely: Platform secure storage failure: full");
  auto outcome = account_access_token(service());
  EXPECT_EQ(outcome, std::unexpected(std::string(
                         "This computer could not save this securely: Platform secure storage failure: full")));
  EXPECT_EQ(refresh_wait_after(outcome), 900s);
  EXPECT_EQ(cached()->token, "old");
  EXPECT_EQ(service().current_session(), (Session{"rt-old", "a@x.org", "Ann", kNow - 50}));
}

// The loop on the manual clock: first cycle at once, then the table's waits.
class RefreshLoopTest : public TokensTest {
 protected:
  void start() {
    // Builds the service on the test's thread before the loop's thread can reach it.
    service();
    loop_ = std::jthread([this](std::stop_token stop) {
      run_token_refresh_loop(service(), clock_, [this] { announced_.push_back(service().is_signed_in()); }, stop);
    });
  }
  // The loop is asleep; advancing by `span` wakes it exactly when `wakes`.
  void advance_expecting(std::chrono::seconds span, bool wakes) {
    // The clock may move only once the loop sleeps. Moved earlier, it would wake nobody, and the
    // loop would begin its wait from the later time.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // Counted by advance itself: a woken loop with nothing to do can be
    // asleep again before a later look at the sleepers.
    EXPECT_EQ(clock_.advance(span), wakes ? 1u : 0u);
  }
  std::vector<bool> announced_;  // read only while the loop sleeps
  // Last member, so its destructor asks the loop to stop and joins it before the members the loop
  // uses are destroyed.
  std::jthread loop_;
};

// The first cycle changes the state from signed in to signed out, which is announced once as
// false. The wait is checked from both sides: 43199 s wake nobody, one more second does.
TEST_F(RefreshLoopTest, InvalidGrantAfterASignedInStartSignsOutAnnouncesAndWaitsTwelveHours) {
  signed_in();
  identity_.answer({StubReply::full(400, kJson, R"({"error":"invalid_grant"})")});
  service();
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(grants(), 1u);
  EXPECT_FALSE(service().current_session());
  EXPECT_EQ(announced_, std::vector<bool>{false});

  advance_expecting(43199s, false);
  advance_expecting(1s, true);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(grants(), 1u);  // signed out now: no request, no announcement
  EXPECT_EQ(announced_, std::vector<bool>{false});
}

TEST_F(RefreshLoopTest, TransientFailuresRetryAfterFifteenMinutesAndSuccessAfterTwelveHours) {
  signed_in();
  // The second reply also serves the third cycle, since the endpoint repeats its last one.
  identity_.answer({StubReply::full(503, {}, ""), granted(R"({"access_token":"a"})")});
  ::testing::internal::CaptureStderr();
  start();
  advance_expecting(899s, false);
  EXPECT_EQ(grants(), 1u);
  advance_expecting(1s, true);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(grants(), 2u);
  EXPECT_EQ(cached()->token, "a");
  advance_expecting(43199s, false);
  advance_expecting(1s, true);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(grants(), 3u);  // the loop grants even while the cached token is valid
  // Joined before the captured output and announced_ are read, so the loop's thread can no longer
  // write to either.
  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[account] token request answered 503 Service Unavailable: ?\n");
  EXPECT_TRUE(announced_.empty());  // signed in before and after every cycle
}

TEST_F(RefreshLoopTest, AStaleSessionIsRenewedAtStartAndAnnounced) {
  // Eight days are 691200 s, past the limit of 604800, so the service starts signed out and the
  // grant at start turns it to signed in: one announcement, true.
  signed_in(kNow - 8 * 86400);
  identity_.answer({granted(R"({"access_token":"a"})")});
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(announced_, std::vector<bool>{true});
  EXPECT_EQ(service().current_session()->verified_at, kNow);
}

// Signed out before and after each cycle, so there is no change to announce. The second wake shows
// that the loop goes on and does not end for lack of a session.
TEST_F(RefreshLoopTest, NoSessionWaitsTwelveHoursWithoutRequestOrAnnouncement) {
  start();
  advance_expecting(43199s, false);
  advance_expecting(1s, true);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(grants(), 0u);
  EXPECT_TRUE(announced_.empty());
}

}  // namespace
}  // namespace nimbrel
