// The account commands through the command table on the fake platform, with
// a scripted loopback identity service and a scripted browser: sign-in,
// sign-out, cancelling, the account state, the guards and the signed-out
// desktop that every announcement brings when the user is out.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "account/account_commands.h"
#include "account/sign_in_flow.h"
#include "account_test_support.h"
#include "base/url.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "app/command_list.h"
#include "app/startup.h"
#include "net/http_client.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "settings/service_address.h"
#include "runtime/pool.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::MemoryStore;
using nimbrel::testing::query_value;
using nimbrel::testing::StubReply;
using nimbrel::testing::StubRequest;
using nimbrel::testing::StubServer;
using json = nlohmann::json;

constexpr std::uint64_t kNow = 1'750'000'000;
const HeaderList kJson = {{"Content-Type", "application/json"}};
// The server flag: the compiled-in service endpoint, unless a test sets one.
const bool kServer = service_endpoint().has_value();

StubReply cut_short(const StubReply& reply) { return reply.cut_after(reply.bytes().size() - 5); }

// The identity service: a token endpoint, user information and revocation,
// each answering what the test set.
struct Identity {
  std::mutex mutex;
  StubReply token = StubReply::full(200, kJson, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":900})");
  StubReply userinfo = StubReply::full(200, kJson, R"({"email":"a@x.org","name":"  Ann Lee  "})");
  // When set, the next token request is told to `asked` and answered only
  // once `gate` is ready.
  std::shared_future<void> gate;
  std::promise<void> asked;
  std::unique_ptr<StubServer> server = StubServer::start([this](const StubRequest& r) {
    std::unique_lock lock(mutex);
    if (r.target == "/oauth/token" && gate.valid()) {
      const auto held = std::exchange(gate, {});
      asked.set_value();
      lock.unlock();
      held.wait();
      lock.lock();
    }
    if (r.target == "/oauth/token") return token;
    if (r.target == "/oauth/userinfo") return userinfo;
    if (r.target == "/oauth/token/revoke") return StubReply::full(200, {}, "");
    return StubReply::full(404, {}, "");
  });
  std::vector<StubRequest> requests(std::string_view target) {
    std::vector<StubRequest> out;
    for (auto& r : server->requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
        desktop_(log_),
        shell_(log_, desktop_),
        app_(shell_, desktop_, runtime_, clock_),
        table_(command_list()) {
    install_core(app_, table_);
    loop_ = std::thread([this] { shell_.run(nullptr, nullptr); });
    while (!shell_.running()) std::this_thread::sleep_for(1ms);
    for (auto [label, visible] : {std::pair{"overlay", true}, std::pair{"settings", true},
                                  std::pair{"welcome", false}}) {
      WindowSpec spec;
      spec.label = label;
      spec.visible = visible;
      shell_.run_on_loop([&] { (void)shell_.create_window(spec); });
    }
  }
  ~AccountCommandsTest() override {
    shell_.request_exit(0);
    loop_.join();
  }

  AccountService& service() {
    if (!service_) {
      OAuthConfig config{identity_.server->base_url(), "ClientId12345678", 0, std::nullopt};
      service_ = std::shared_ptr<AccountService>(new_account_service(config, store_, clock_));
      app_.manage(service_);
    }
    return *service_;
  }
  void store_session(std::uint64_t verified_at = kNow) {
    store_->put("session", write_session(Session{"rt-0", "old@x.org", "Old", verified_at}));
  }

  // Calls a command from `window` and returns the future answer as plain JSON
  // ({"ok": value} or {"err": text}).
  std::future<json> call(std::string window, std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell_.page_invoke(std::move(window), std::move(name), std::move(args), Responder([promise](Result<Answer> a) {
                         promise->set_value(a ? json{{"ok", json(*a)}} : json{{"err", a.error()}});
                       }));
    return future;
  }
  json answer(std::string window, std::string name, json args = json::object()) {
    auto f = call(std::move(window), std::move(name), std::move(args));
    if (f.wait_for(20s) != std::future_status::ready) return json("no answer");
    return f.get();
  }
  // The answer as the page receives it: the record's own serialisation.
  std::string answer_text(std::string window, std::string name) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell_.page_invoke(std::move(window), std::move(name), json::object(), Responder([promise](Result<Answer> a) {
                         promise->set_value(a ? a->dump() : a.error());
                       }));
    return future.wait_for(20s) == std::future_status::ready ? future.get() : std::string("no answer");
  }
  // Everything queued so far has run on the loop thread.
  void settle() {
    runtime_.wait_idle();
    shell_.run_on_loop([] {});
  }

  // The browser: waits for the `n`th page the program opened and follows the
  // sign-in to the loopback callback with a code.
  std::string opened_page(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.entries("open").size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    auto opened = log_.entries("open");
    return opened.size() >= n ? opened[n - 1]["target"].get<std::string>() : std::string();
  }
  void browser_completes(std::size_t n) { (void)browser_page(n); }
  // The same, giving the page the browser was shown.
  std::string browser_page(std::size_t n) {
    const std::string page = opened_page(n);
    EXPECT_FALSE(page.empty());
    if (page.empty()) return {};
    HttpRequest back;
    back.url = query_value(page, "redirect_uri") + "?code=c-" + std::to_string(n) + "&state=" +
               query_value(page, "state");
    auto reply = send(back, 16 << 20);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  std::vector<json> ops(std::string_view name) { return log_.entries(name); }
  std::vector<std::string> window_ops() {
    std::vector<std::string> out;
    for (const auto& e : log_.entries()) {
      const std::string op = e["op"];
      if (op == "window.hide" || op == "window.show") out.push_back(op.substr(7) + " " + e["label"].get<std::string>());
    }
    return out;
  }
  std::vector<json> account_events() {
    std::vector<json> out;
    for (const auto& e : shell_.events()) {
      if (e.name == "account-changed") out.push_back(e.payload);
    }
    return out;
  }

  Identity identity_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  ManualClock clock_;
  OpLog log_;
  FakeDesktop desktop_;
  FakeShell shell_;
  Runtime runtime_;
  App app_;
  CommandTable table_;
  std::thread loop_;
  std::shared_ptr<AccountService> service_;
};

TEST_F(AccountCommandsTest, SignInStoresTheSessionAnnouncesAndShowsWelcome) {
  service();
  auto pending = call("settings", "account_sign_in", {{"create", false}});
  EXPECT_NE(browser_page(1).find("<h1>You're signed in</h1>"), std::string::npos);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  const json state = {{"signed_in", true}, {"email", "a@x.org"}, {"name", "Ann Lee"}, {"server", kServer}};
  EXPECT_EQ(pending.get(), json({{"ok", state}}));
  settle();

  EXPECT_EQ(service().current_session(), (Session{"rt-1", "a@x.org", "Ann Lee", kNow}));
  EXPECT_EQ(account_events(), std::vector<json>{state});
  EXPECT_EQ(window_ops(), std::vector<std::string>{"show welcome"});  // signed in: no reset
  EXPECT_EQ(identity_.requests("/oauth/userinfo").at(0).header("authorization"), "Bearer at-1");

  // The access token of the sign-in is cached: no grant for the next caller.
  EXPECT_EQ(managed_credential(app_), "at-1");
  EXPECT_EQ(identity_.requests("/oauth/token").size(), 1u);

  // The answer keeps the record's field order.
  EXPECT_EQ(answer_text("welcome", "account_state"),
            fmt::format(R"({{"signed_in":true,"email":"a@x.org","name":"Ann Lee","server":{}}})", kServer));
}

TEST_F(AccountCommandsTest, TokensWithoutARefreshTokenAreRefusedAfterTheUserInformation) {
  identity_.token = StubReply::full(200, kJson, R"({"access_token":"at-1"})");
  store_session();
  service();
  auto pending = call("welcome", "account_sign_in", {{"create", false}});
  browser_completes(1);
  EXPECT_EQ(pending.get(),
            json({{"err", "Clerk did not return a lasting sign-in. Allow the offline_access scope."}}));
  settle();
  EXPECT_EQ(identity_.requests("/oauth/userinfo").size(), 1u);
  EXPECT_EQ(service().current_session()->refresh_token, "rt-0");  // the previous sign-in stays
  EXPECT_TRUE(account_events().empty());
  EXPECT_TRUE(window_ops().empty());
}

TEST_F(AccountCommandsTest, ANewerSignInOrASignOutCancelsOneStillInItsBrowserStep) {
  service();
  auto first = call("welcome", "account_sign_in", {{"create", false}});
  ASSERT_FALSE(opened_page(1).empty());
  auto second = call("welcome", "account_sign_in", {{"create", true}});
  EXPECT_EQ(first.get(), json({{"err", "Sign-in was cancelled."}}));

  ASSERT_FALSE(opened_page(2).empty());
  EXPECT_EQ(answer("settings", "account_sign_out"), json({{"ok", nullptr}}));
  EXPECT_EQ(second.get(), json({{"err", "Sign-in was cancelled."}}));

  // A cancel while nothing waits leaves the next sign-in alone.
  EXPECT_EQ(answer("welcome", "account_cancel_sign_in"), json({{"ok", nullptr}}));
  auto third = call("welcome", "account_sign_in", {{"create", false}});
  browser_completes(3);
  EXPECT_EQ(third.get()["ok"]["signed_in"], true);
}

TEST_F(AccountCommandsTest, ABrowserWhoseSignInWasCancelledDuringTheCodeExchangeIsNotToldItSignedIn) {
  // The first attempt's code exchange is held at the identity service until
  // a newer sign-in has cancelled the attempt: its browser, which brought the
  // code, learns it is not signed in. The newer one's browser is told it is.
  std::promise<void> release;
  std::future<void> asked;
  {
    std::lock_guard lock(identity_.mutex);
    identity_.gate = release.get_future().share();
    asked = identity_.asked.get_future();
  }
  service();
  auto first = call("welcome", "account_sign_in", {{"create", false}});
  auto first_page = std::async(std::launch::async, [this] { return browser_page(1); });
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready) << "the code was never exchanged";
  auto second = call("welcome", "account_sign_in", {{"create", false}});
  EXPECT_EQ(first.get(), json({{"err", "Sign-in was cancelled."}}));
  const std::string page = first_page.get();
  release.set_value();
  EXPECT_NE(page.find("<h1>Not signed in</h1><p>Close this tab and try again from Nimbrel.</p>"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("You're signed in"), std::string::npos);

  EXPECT_NE(browser_page(2).find("<h1>You're signed in</h1>"), std::string::npos);
  EXPECT_EQ(second.get()["ok"]["signed_in"], true);
}

TEST_F(AccountCommandsTest, TwoSignInsBackToBackTheNewestWins) {
  // The second is sent before the first has even started to wait. The two
  // run as tasks side by side, so either may be the newer one: the older is
  // cancelled, never left running beside the newer (which would then find
  // the callback port taken, "Port … is in use"), and the newer signs in.
  // On a busy machine the first can even sign in before the second starts;
  // the second then signs in after it. Several rounds, since the order of
  // the two attempts' steps varies.
  service();
  std::set<std::string> done;  // pages whose sign-in went through
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto first = call("welcome", "account_sign_in", {{"create", false}});
    auto second = call("welcome", "account_sign_in", {{"create", false}});
    const auto ready = [](auto& answer) { return answer.wait_for(0s) == std::future_status::ready; };
    // The browser follows the newest page the program opened, until that
    // page says the sign-in went through, and until both attempts ended.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(ready(first) && ready(second)) && std::chrono::steady_clock::now() < deadline) {
      const auto opened = ops("open");
      if (!opened.empty() && !done.contains(opened.back()["target"].get<std::string>())) {
        const std::string page = opened.back()["target"].get<std::string>();
        HttpRequest back;
        back.url = query_value(page, "redirect_uri") + "?code=c-" + std::to_string(round) + "&state=" +
                   query_value(page, "state");
        auto reply = send(back, 16 << 20);
        if (reply && reply->body.find("You're signed in") != std::string::npos) done.insert(page);
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(second));
    std::vector<json> answers = {first.get(), second.get()};
    std::sort(answers.begin(), answers.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    // The older is cancelled, or it signed in before the newer began.
    if (answers[0].contains("err")) {
      EXPECT_EQ(answers[0], json({{"err", "Sign-in was cancelled."}})) << answers[1].dump();
    } else {
      EXPECT_EQ(answers[0]["ok"]["signed_in"], true) << answers[0].dump();
    }
    EXPECT_EQ(answers[1]["ok"]["signed_in"], true) << answers[1].dump();
  }
}

TEST_F(AccountCommandsTest, SignOutWithoutASessionSendsNothingYetResetsTheDesktop) {
  service();
  // Hold the agent slot: the detached stop must queue on it, not wait for us.
  auto manager = app_.state<AppState>().agent_manager;
  std::optional<FifoLocked<std::shared_ptr<AgentSession>>::Guard> held(manager->agent_session.lock());

  EXPECT_EQ(answer("welcome", "account_sign_out"), json({{"ok", nullptr}}));
  shell_.run_on_loop([] {});
  EXPECT_TRUE(identity_.server->requests().empty());
  EXPECT_EQ(account_events(),
            std::vector<json>{json({{"signed_in", false}, {"email", ""}, {"name", ""}, {"server", kServer}})});
  EXPECT_EQ(window_ops(), (std::vector<std::string>{"hide overlay", "hide settings", "show welcome"}));
  // The agent stop waits for the slot; the command's own task may still be
  // finishing after its answer went out.
  for (int i = 0; i < 1000 && runtime_.active_tasks() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runtime_.active_tasks(), 1u);
  held.reset();
  runtime_.wait_idle();
}

TEST_F(AccountCommandsTest, SignOutOfAStaleSessionClearsItAndRevokesItsRefreshToken) {
  store_session(kNow - 700000);
  service();
  *service().access_token_cache().lock() = AccessToken{"at-0", kNow + 3000};
  EXPECT_EQ(answer("settings", "account_sign_out"), json({{"ok", nullptr}}));
  EXPECT_FALSE(service().current_session());
  EXPECT_FALSE(store_->peek("session"));
  EXPECT_FALSE(*service().access_token_cache().lock());
  const auto revoke = identity_.requests("/oauth/token/revoke");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form_urldecode(revoke[0].body),
            (FormPairs{{"token", "rt-0"}, {"token_type_hint", "refresh_token"}, {"client_id", "ClientId12345678"}}));
}

TEST_F(AccountCommandsTest, GuardsRefuseOtherWindowsBeforeAnyEffect) {
  store_session();
  service();
  for (const char* window : {"overlay", "Settings", "toast"}) {
    for (const char* name : {"account_sign_out", "account_state", "account_cancel_sign_in", "welcome_close",
                             "account_support"}) {
      EXPECT_EQ(answer(window, name), json({{"err", "Only the account screens can do this."}})) << window << name;
    }
    EXPECT_EQ(answer(window, "account_feedback", {{"kind", "bug"}, {"message", "m"}}),
              json({{"err", "Only the account screens can do this."}}));
  }
  // Arguments are read before the guard.
  EXPECT_EQ(answer("overlay", "account_sign_in"),
            json({{"err", "invalid args `create` for command `account_sign_in`: command account_sign_in missing "
                          "required key create"}}));
  EXPECT_EQ(answer("settings", "account_support", {{"amountCents", -1}})["err"].get<std::string>().rfind(
                "invalid args `amountCents` for command `account_support`: ", 0),
            0u);
  settle();
  EXPECT_TRUE(service().current_session());
  EXPECT_TRUE(identity_.server->requests().empty());
  EXPECT_TRUE(window_ops().empty());
}

TEST_F(AccountCommandsTest, WelcomeCloseHidesTheWelcomeWindowFromEitherScreen) {
  shell_.run_on_loop([&] { (void)shell_.show_window("welcome"); });
  EXPECT_EQ(answer("settings", "welcome_close"), json({{"ok", nullptr}}));
  EXPECT_FALSE(shell_.window("welcome")->visible);
  shell_.run_on_loop([&] { (void)shell_.close_window("welcome"); });
  EXPECT_EQ(answer("welcome", "welcome_close"), json({{"ok", nullptr}}));
}

TEST_F(AccountCommandsTest, TheServerFlagAndAccountServerFollowTheServiceEndpoint) {
  service();
  app_.endpoints().set("service", "https://127.0.0.1:1/");
  EXPECT_EQ(answer("welcome", "account_state"),
            json({{"ok", {{"signed_in", false}, {"email", ""}, {"name", ""}, {"server", true}}}}));
  EXPECT_EQ(account_server_of(app_).endpoint, "https://127.0.0.1:1");

  app_.endpoints().set("service", "http://127.0.0.1:1");  // https only
  EXPECT_EQ(answer("welcome", "account_state")["ok"]["server"], false);
  store_session();
  EXPECT_EQ(answer("settings", "account_feedback", {{"kind", "bug"}, {"message", "m"}}),
            json({{"err", "The account server is not set up yet."}}));
}

// The user-information request.
struct UserinfoCase {
  const char* name;
  StubReply reply;
  Result<UserInfo> expected;
  const char* log;
};

TEST(FetchUserinfo, ReadsEmailAndNameOrGivesTheTablesTexts) {
  const auto ok = [](std::string email, std::string name) -> Result<UserInfo> { return UserInfo{email, name}; };
  const auto no = [](std::string text) -> Result<UserInfo> { return std::unexpected(text); };
  const std::vector<UserinfoCase> cases = {
      {"trimmed name", StubReply::full(200, kJson, R"({"email":" a@x.org ","name":"\u00a0 Ann \t"})"),
       ok(" a@x.org ", "Ann"), ""},
      {"name missing", StubReply::full(200, kJson, R"({"email":"a@x.org"})"), ok("a@x.org", ""), ""},
      {"name null", StubReply::full(200, kJson, R"({"email":"a@x.org","name":null})"), ok("a@x.org", ""), ""},
      {"name number", StubReply::full(200, kJson, R"({"email":"a@x.org","name":5})"), ok("a@x.org", ""), ""},
      {"empty email", StubReply::full(200, kJson, R"({"email":""})"), no("Your account has no email address."), ""},
      {"numeric email", StubReply::full(200, kJson, R"({"email":5})"), no("Your account has no email address."), ""},
      {"array body", StubReply::full(200, kJson, R"(["a@x.org"])"), no("Your account has no email address."), ""},
      {"html page", StubReply::full(200, {{"Content-Type", "text/html"}}, "<html></html>"),
       no("Your account could not be read."), ""},
      {"cut off", cut_short(StubReply::full(200, kJson, R"({"email":"a@x.org"})")),
       no("Your account could not be read."), ""},
      {"401", StubReply::full(401, kJson, R"({"error":"invalid_token"})"),
       no("Your account could not be read. Try again."), "[account] userinfo answered 401 Unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = StubServer::start(c.reply);
    OAuthConfig config{stub->base_url(), "ClientId12345678", 0, std::nullopt};
    ::testing::internal::CaptureStderr();
    auto info = fetch_userinfo(config, "at-1");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    ASSERT_EQ(info.has_value(), c.expected.has_value()) << (info ? info->email : info.error());
    if (info) {
      EXPECT_EQ(info->email, c.expected->email);
      EXPECT_EQ(info->name, c.expected->name);
    } else {
      EXPECT_EQ(info.error(), c.expected.error());
    }
  }
  OAuthConfig unreachable{"http://127.0.0.1:9", "ClientId12345678", 0, std::nullopt};
  EXPECT_EQ(fetch_userinfo(unreachable, "t").error(), "Could not reach the sign-in service. Check your connection.");
}

}  // namespace
}  // namespace nimbrel
