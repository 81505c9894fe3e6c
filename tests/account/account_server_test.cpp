// Account server calls against the TLS stub with a test CA: the request's
// shape, the reply table of feedback and support, and the failures that
// happen before or instead of a reply.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_server.h"
#include "account_test_support.h"
#include "net/tcp_listener.h"
#include "runtime/clock.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::MemoryStore;
using nimbrel::testing::StubReply;
using nimbrel::testing::StubServer;
using nimbrel::testing::TestCertificates;

// Seconds since the epoch. The fixture's clock starts here and nothing in these tests moves it, so
// a token that expires at kNow + 3600 still has its full hour.
constexpr std::uint64_t kNow = 1'750'000'000;
const HeaderList kJson = {{"Content-Type", "application/json"}};

// The whole head and all of the body but its last 5 bytes, then the close.
StubReply cut_short(const StubReply& reply) { return reply.cut_after(reply.bytes().size() - 5); }

// Each test starts signed in: a session lies in the memory store and an access token already sits
// in the service's cache, so a call can go out without asking for a grant. A test starts a TLS
// stub with server(), points the client at it with target(), and reads back what the stub received
// or what opener() recorded.
class AccountServerTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the whole suite. The process id in the directory
  // name keeps test processes that run side by side out of each other's files.
  static void SetUpTestSuite() {
    directory_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("nimbrel-account-tls-" + std::to_string(::getpid())));
    auto made = TestCertificates::make(*directory_);
    ASSERT_TRUE(made) << made.error();
    certificates_ = new TestCertificates(*made);
  }
  static void TearDownTestSuite() {
    // Has to come before the deletes, because it still reads the path that directory_ points to.
    std::filesystem::remove_all(*directory_);
    delete certificates_;
    delete directory_;
  }

  AccountServerTest() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {
    // The identity service is unreachable: a call that needed a grant would say so.
    OAuthConfig config{"http://127.0.0.1:9", "ClientId12345678", 0, std::nullopt};
    store_->put("session", write_session(Session{"rt", "a@x.org", "Ann", kNow}));
    // The cache belongs to the service, so the token can go in only once the service exists, and a
    // service made anew needs it put in again.
    service_ = new_account_service(config, store_, clock_);
    *service_->access_token_cache().lock() = AccessToken{"tok-123", kNow + 3600};
  }

  // The stub stops being held when the returned pointer goes, so a test keeps it for as long as it
  // makes calls or reads requests().
  std::unique_ptr<StubServer> server(StubReply reply) {
    return StubServer::start(std::move(reply),
                             StubServer::Tls{certificates_->server_certificate, certificates_->server_key});
  }
  // Naming the test CA is what lets the stub's certificate be accepted. The time limits keep their
  // defaults unless a test changes them.
  AccountServer target(const StubServer& stub) {
    AccountServer s;
    s.endpoint = stub.base_url();
    s.ca_file = certificates_->ca_certificate;
    return s;
  }
  // Records the address in place of opening a browser and reports success each time, so an error
  // from open_support_page never stems from the opener. It captures the fixture and must not
  // outlive it.
  PageOpener opener() {
    return [this](std::string_view address) -> Result<void> {
      opened_.emplace_back(address);
      return {};
    };
  }

  static inline std::filesystem::path* directory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // Declared before service_, so it is destroyed after the service that was given it.
  ManualClock clock_;
  std::unique_ptr<AccountService> service_;
  std::vector<std::string> opened_;
};

TEST_F(AccountServerTest, FeedbackIsAnAuthorisedJsonPostUnderTheApiBase) {
  auto stub = server(StubReply::full(204, {}, ""));
  auto sent = send_feedback(*service_, target(*stub), "bug", "", "linux x86_64");
  ASSERT_TRUE(sent) << sent.error();
  const auto request = stub->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/feedback");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Compares the whole text: an added field, another key order or a new app version fails here. An
  // empty message is still sent as a field.
  EXPECT_EQ(request.body, R"({"app_version":"2.0.0","kind":"bug","message":"","os":"linux x86_64"})");
}

TEST_F(AccountServerTest, SupportSendsTheAmountOnlyWhenGivenAndOpensTheHttpsPage) {
  // Without an amount the body is an empty object, with no null field in it; 500 gives
  // "amount_cents":500.
  for (auto [amount, body] : {std::pair{std::optional<std::uint32_t>(), std::string("{}")},
                              std::pair{std::optional<std::uint32_t>(500), std::string(R"({"amount_cents":500})")}}) {
    auto stub = server(StubReply::full(200, kJson, R"({"url":"https://pay.example/s/1"})"));
    opened_.clear();
    ASSERT_TRUE(open_support_page(*service_, target(*stub), amount, opener()));
    EXPECT_EQ(stub->requests().at(0).target, "/api/billing/support");
    EXPECT_EQ(stub->requests().at(0).body, body);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://pay.example/s/1"});
  }
}

// One reply, given to both calls, and the error text each should end with. The texts are borrowed
// pointers, so strings built at run time must outlive the table.
struct ReplyCase {
  const char* name;
  StubReply reply;
  const char* feedback;  // "" for success
  const char* support;   // "" for success (a page opened)
};

TEST_F(AccountServerTest, RepliesGiveTheTablesTexts) {
  const std::string long_error(300, 'e');
  std::string wide_error;  // 300 two-byte characters: cut by characters, not bytes
  for (int i = 0; i < 300; ++i) wide_error += "\xC3\xA9";
  std::string wide_cut;
  // 240 characters of two bytes are 480 bytes; a cut at 240 bytes would leave only 120 of them.
  for (int i = 0; i < 240; ++i) wide_cut += "\xC3\xA9";
  const std::string cut_long = std::string(240, 'e');

  const std::vector<ReplyCase> cases = {
      {"200 not json", StubReply::full(200, {{"Content-Type", "text/html"}}, "<html>ok</html>"), "",
       "No payment page was returned."},
      {"200 cut off", cut_short(StubReply::full(200, kJson, R"({"url":"https://pay.example/"})")), "",
       "No payment page was returned."},
      {"401 sentence", StubReply::full(401, kJson, R"({"error":"Your session has ended."})"),
       "Your session has ended.", "Your session has ended."},
      {"500 html", StubReply::full(500, {{"Content-Type", "text/html"}}, "<html>down</html>"),
       "The account server had a problem (error 500).", "The account server had a problem (error 500)."},
      {"400 numeric error", StubReply::full(400, kJson, R"({"error":7})"),
       "The account server had a problem (error 400).", "The account server had a problem (error 400)."},
      {"400 object error", StubReply::full(400, kJson, R"({"error":{"code":"x"}})"),
       "The account server had a problem (error 400).", "The account server had a problem (error 400)."},
      {"long error", StubReply::full(422, kJson, R"({"error":")" + long_error + R"("})"), cut_long.c_str(),
       cut_long.c_str()},
      {"wide error", StubReply::full(422, kJson, R"({"error":")" + wide_error + R"("})"), wide_cut.c_str(),
       wide_cut.c_str()},
      {"plain http page", StubReply::full(200, kJson, R"({"url":"http://pay.example/"})"), "",
       "No payment page was returned."},
      {"capital scheme", StubReply::full(200, kJson, R"({"url":"HTTPS://pay.example/"})"), "",
       "No payment page was returned."},
      {"url not text", StubReply::full(200, kJson, R"({"url":["https://pay.example/"]})"), "",
       "No payment page was returned."},
      {"redirect elsewhere", StubReply::full(302, {{"Location", "https://127.0.0.1:9/steal"}}, ""),
       "The account server had a problem (error 302).", "The account server had a problem (error 302)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = server(c.reply);
    auto feedback = send_feedback(*service_, target(*stub), "idea", "hi", "linux x86_64");
    EXPECT_EQ(feedback ? std::string() : feedback.error(), c.feedback);
    opened_.clear();
    auto support = open_support_page(*service_, target(*stub), std::nullopt, opener());
    EXPECT_EQ(support ? std::string() : support.error(), c.support);
    if (!support) {
      EXPECT_TRUE(opened_.empty());
    }
  }
}

// The steps share one service, so their order matters: signing out affects every later call until
// the session is stored again and the service rebuilt.
TEST_F(AccountServerTest, FailuresBeforeAnyReply) {
  auto stub = server(StubReply::full(200, kJson, "{}"));

  AccountServer none;
  EXPECT_EQ(account_api_call(*service_, none, "POST", "/feedback", nlohmann::json::object()),
            std::unexpected(std::string("The account server is not set up yet.")));

  // Signed out: the access-token text, and nothing is sent.
  service_->clear_session();
  EXPECT_EQ(send_feedback(*service_, target(*stub), "bug", "x", "linux x86_64"),
            std::unexpected(std::string("Sign in to Nimbrel first.")));
  // Also covers the call before it: neither one reached the stub.
  EXPECT_TRUE(stub->requests().empty());

  // Nobody listening.
  AccountServer closed;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block,
    // leaving an address where the connection is refused.
    auto listener = TcpListener::bind_loopback(0);
    closed.endpoint = "https://127.0.0.1:" + std::to_string(listener->port());
  }
  store_->put("session", write_session(Session{"rt", "a@x.org", "Ann", kNow}));
  service_ = new_account_service(service_->config(), store_, clock_);
  *service_->access_token_cache().lock() = AccessToken{"tok-123", kNow + 3600};
  EXPECT_EQ(send_feedback(*service_, closed, "bug", "x", "linux x86_64"),
            std::unexpected(std::string("Could not reach the account server.")));

  // A TLS peer that the trust anchors do not vouch for.
  AccountServer untrusted = target(*stub);
  // Same stub and same address as before, so only the missing test CA can make this call fail.
  untrusted.ca_file.reset();
  EXPECT_EQ(send_feedback(*service_, untrusted, "bug", "x", "linux x86_64"),
            std::unexpected(std::string("Could not reach the account server.")));
}

TEST_F(AccountServerTest, AListenerThatNeverAnswersRunsOutOfTime) {
  EXPECT_EQ(AccountServer{}.total_timeout, 30s);
  EXPECT_EQ(AccountServer{}.connect_timeout, 10s);
  auto stub = server(StubReply::silent());
  AccountServer quick = target(*stub);
  quick.total_timeout = 300ms;  // the shipped limit is 30 s
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send_feedback(*service_, quick, "bug", "x", "linux x86_64"),
            std::unexpected(std::string("Could not reach the account server.")));
  // Well above the 300 ms limit to allow for a slow machine, yet below the default 30 s, so a call
  // that ignored total_timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace nimbrel
