// Browser sign-in: tokens and challenge, the authorize and sign-up addresses,
// the token endpoint's answers against a real loopback server, and whole
// attempts with a scripted browser.
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/oauth.h"
#include "account_test_support.h"
#include "net/tcp_listener.h"
#include "platform/fake/fake_desktop.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::StubReply;
using nimbrel::testing::StubRequest;
using nimbrel::testing::StubServer;

// Port 0 lets the system choose the callback port. Tests that need the number read it back from
// the authorize address with callback_port_of, so runs do not collide on a fixed port.
OAuthConfig config_for(std::string issuer, std::uint16_t port = 0) {
  return OAuthConfig{std::move(issuer), "ClientId12345678", port, std::nullopt};
}

TEST(RandomToken, IsTwoVersion4UuidsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Both halves are 32 hex digits without dashes, so a position in the second UUID is the one in
    // the first plus 32: the version digit at index 12 is found again at 44, the variant digit at
    // 16 again at 48.
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 64u);
    for (char c : token) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    // Counting from 1: characters 13 and 45 are the version, 17 and 49 the variant.
    EXPECT_EQ(token[12], '4');
    EXPECT_EQ(token[44], '4');
    // The top two bits of the variant digit are fixed at binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(token[16]), std::string_view::npos);
    EXPECT_NE(std::string_view("89ab").find(token[48]), std::string_view::npos);
    seen.insert(token);
  }
  // The set drops duplicates, so its size reaches 200 only if no token came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CodeChallenge, MatchesTheRfc7636Example) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
  // needs 43 characters, whatever the length of the verifier.
  EXPECT_EQ(code_challenge(random_token()).size(), 43u);
}

TEST(AuthorizeUrl, CarriesTheSevenParametersInOrder) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  auto url = build_authorize_url(config_for("https://clerk.example.com"), "http://127.0.0.1:47833/callback",
                                 "st4te", verifier);
  ASSERT_TRUE(url) << url.error();
  // Comparing the whole address pins the order and the encoding too: colons and slashes in the
  // redirect address become %3A and %2F, while the spaces in the scope become plus signs.
  EXPECT_EQ(url->href(),
            "https://clerk.example.com/oauth/authorize?response_type=code&client_id=ClientId12345678"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A47833%2Fcallback&scope=email+profile+offline_access"
            "&state=st4te&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");

  // With an issuer that already has a query, the endpoint path lands after that query and the
  // parameters are joined with & instead of a second question mark. The space in the tenant value
  // comes out as %20.
  auto kept = build_authorize_url(config_for("https://c.example/base?tenant=a b"), "r", "s", verifier);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->href().starts_with("https://c.example/base?tenant=a%20b/oauth/authorize&response_type=code"))
      << kept->href();

  // An empty issuer, one without a scheme, one with a space in the host and one with an unclosed
  // IPv6 bracket must all end in the same sentence, with no parser detail in it.
  for (const char* issuer : {"", "clerk.example.com", "https://exa mple.com", "https://[::1"}) {
    auto bad = build_authorize_url(config_for(issuer), "r", "s", verifier);
    ASSERT_FALSE(bad) << issuer;
    EXPECT_EQ(bad.error(), "The sign-in address is not valid.");
  }
}

TEST(SignUpPageUrl, TurnsHttpsSignInPagesIntoSignUpPages) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: none
  };
  // The path has to end in a segment that is exactly sign-in, so a trailing slash or my-sign-in
  // gives nothing. When it matches, every sign-in segment in the path is replaced, not just the
  // last, and port, query and fragment stay as they were.
  const Case cases[] = {
      {"https://accounts.example.com/sign-in?redirect=x#f", "https://accounts.example.com/sign-up?redirect=x#f"},
      {"https://a.example:8443/sign-in/x/sign-in", "https://a.example:8443/sign-up/x/sign-up"},
      {"https://a.example/sign-in/", nullptr},
      {"http://a.example/sign-in", nullptr},
      {"https://a.example/login", nullptr},
      {"https://a.example/my-sign-in", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // value() throws on an address that does not parse, so a mistyped row fails the test instead
    // of passing as "none".
    auto out = sign_up_page_url(parse_url(c.in).value());
    if (c.out == nullptr) {
      EXPECT_FALSE(out);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->href(), c.out);
    }
  }
}

TEST(OpenInBrowser, HidesTheSystemReason) {
  OpLog log;
  FakeDesktop desktop(log);
  ASSERT_TRUE(open_in_browser(desktop, "https://a.example/x"));
  ASSERT_EQ(log.entries("open").size(), 1u);
  EXPECT_EQ(log.entries("open")[0]["target"], "https://a.example/x");

  // The scripted failure text must not reach the caller, who gets one fixed sentence. This half
  // goes through browser_opener, the form in which an attempt receives its opener, so the wrapper
  // is covered as well as open_in_browser.
  desktop.failures().set("open", "no handler for https", 1);
  auto failed = browser_opener(desktop)("https://a.example/y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Your browser could not be opened.");
}

// ---- the token endpoint --------------------------------------------------

// The whole head and part of the body, then the connection closes.
StubReply cut_body(const StubReply& reply) { return reply.cut_after(reply.bytes().size() - 4); }

// A row expects one of three outcomes, checked in this order: tokens if set, else a rejection if
// flagged, else the error text. The log is compared in every case, so an empty log means that
// nothing may be written.
struct TokenCase {
  const char* label;
  StubReply reply;
  std::optional<Tokens> tokens;          // success
  bool rejected = false;                 // invalid_grant
  std::string error;                     // otherwise this text
  std::string log;                       // the standard-error output
};

TEST(RequestTokens, AnswersFollowTheTokenEndpointTable) {
  const HeaderList json{{"Content-Type", "application/json"}};
  const std::string problem = "The sign-in service had a problem. Try again shortly.";
  const std::string unreadable = "Sign-in gave an unreadable reply.";
  // A 200 is judged by its body, and an unusable one gives the unreadable text without a log line.
  // Among the other statuses, the 400 whose error is exactly invalid_grant counts as a rejection.
  // The rest are service problems whose log line shows the error string, or a question mark when
  // the body holds no such string. The 599 row has a space after invalid_grant and so is no
  // rejection.
  const TokenCase cases[] = {
      {"tokens", StubReply::full(200, json, R"({"access_token":"a","refresh_token":"r","expires_in":60})"),
       Tokens{"a", "r", 60}, false, "", ""},
      {"invalid_grant", StubReply::full(400, json, R"({"error":"invalid_grant","error_description":"no"})"),
       std::nullopt, true, "", ""},
      {"503 with HTML", StubReply::full(503, {{"Content-Type", "text/html"}}, "<html>down</html>"), std::nullopt,
       false, problem, "[account] token request answered 503 Service Unavailable: ?\n"},
      {"400 invalid_request", StubReply::full(400, json, R"({"error":"invalid_request"})"), std::nullopt, false,
       problem, "[account] token request answered 400 Bad Request: invalid_request\n"},
      {"401 with a numeric error", StubReply::full(401, json, R"({"error":7})"), std::nullopt, false, problem,
       "[account] token request answered 401 Unauthorized: ?\n"},
      {"302 is not followed", StubReply::full(302, {{"Location", "/elsewhere"}}, ""), std::nullopt, false, problem,
       "[account] token request answered 302 Found: ?\n"},
      {"unknown status", StubReply::full(599, json, R"({"error":"invalid_grant "})"), std::nullopt, false, problem,
       "[account] token request answered 599 <unknown status code>: invalid_grant \n"},
      {"200 not JSON", StubReply::full(200, {{"Content-Type", "text/html"}}, "<html>ok</html>"), std::nullopt,
       false, unreadable, ""},
      {"200 without access_token", StubReply::full(200, json, R"({"refresh_token":"r"})"), std::nullopt, false,
       unreadable, ""},
      {"200 cut short", cut_body(StubReply::full(200, json, R"({"access_token":"a"})")), std::nullopt, false,
       unreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh server for each row keeps the count of requests below to that row alone.
    auto stub = StubServer::start(c.reply);
    ::testing::internal::CaptureStderr();
    // The value with a space shows the form encoding: "x y" has to arrive as x+y in the body
    // checked below.
    auto reply = request_tokens(config_for(stub->base_url()), {{"grant_type", "refresh_token"}, {"refresh_token", "x y"}});
    // This also ends the capture, so it comes before any assertion that could leave the test and
    // keep standard error redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, c.log);
    if (c.tokens) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(std::get<Tokens>(*reply), *c.tokens);
    } else if (c.rejected) {
      // A rejection is a successful result holding TokensRejected, not an error, so a caller can
      // tell a refused grant from a service that is down or answering nonsense.
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(std::holds_alternative<TokensRejected>(*reply));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
    const auto requests = stub->requests();
    // Exactly one request means that no failure was retried and that the 302 was not followed to
    // its location.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/oauth/token");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=x+y");
    // The client names itself in the form fields and has no secret to send, so no authorization
    // header may appear.
    EXPECT_FALSE(requests[0].header("authorization"));
  }
}

TEST(RequestTokens, NoListenerMeansUnreachable) {
  std::uint16_t port = 0;
  {
    // Binding port 0 yields a port that was free a moment ago. Leaving the block closes the
    // listener, so the request further down meets a refused connection instead of a server.
    auto listener = TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }  // closed: connections are now refused
  ::testing::internal::CaptureStderr();
  auto reply = request_tokens(config_for("http://127.0.0.1:" + std::to_string(port)), {{"grant_type", "x"}});
  // A service that cannot be reached writes no log line, unlike one that answers with an error
  // status.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not reach the sign-in service. Check your connection.");
}

// ---- whole attempts with a scripted browser ------------------------------

// Plays the browser: given the page address, runs `script` on a thread of its
// own (the attempt only starts waiting after the page was handed over).
class ScriptedBrowser {
 public:
  using Script = std::function<void(const std::string& address)>;
  explicit ScriptedBrowser(Script script) : script_(std::move(script)) {}
  // The threads use this object and whatever the script captured by reference, so they must end
  // first. Declare those captured locals before the browser: locals are destroyed in reverse
  // order, so this join then runs while they still exist. Destroying a thread that is still
  // joinable would end the program.
  ~ScriptedBrowser() { join(); }

  // The returned opener holds a pointer to this object, so the browser must outlive the attempt it
  // is given to.
  PageOpener opener() {
    return [this](std::string_view address) -> Result<void> {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(address);
      // The address is copied into the thread, since the view need not outlive this call. Success
      // is returned at once, without waiting for the script, because the script needs the attempt
      // to go on and answer its callback.
      threads_.emplace_back([this, a = std::string(address)] { script_(a); });
      return {};
    };
  }
  // This takes no lock, so call it once the attempt has returned and no opener call can add a
  // thread. The joinable check lets the destructor run it again after a test has joined by hand.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> threads_;
};

// The callback port named by the authorize address's redirect_uri.
std::uint16_t callback_port_of(const std::string& authorize) {
  // Gives 0 when the redirect address does not parse or names no port.
  auto redirect = parse_url(testing::query_value(authorize, "redirect_uri"));
  return redirect ? redirect->port().value_or(0) : 0;
}

// The request is written out by hand so that tests can send any query and compare the reply byte
// for byte. The query goes in as given, so callers encode it themselves, and the empty line at the
// end closes the request head.
std::string callback_request(std::string_view query) {
  return "GET /callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class SignInAttempt : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so the list of requests starts empty. Anything but
  // the token endpoint gets a 404.
  void SetUp() override {
    stub_ = StubServer::start([](const StubRequest& request) {
      if (request.target == "/oauth/token") {
        return StubReply::full(200, {{"Content-Type", "application/json"}},
                               R"({"access_token":"at","refresh_token":"rt","expires_in":120,"token_type":"Bearer"})");
      }
      return StubReply::full(404, {}, "");
    });
  }
  // The 60 second default is far longer than these exchanges should take, so the wait limit
  // matters just to the test that passes a short one.
  SignInSeams seams(PageOpener opener, std::chrono::milliseconds wait = 60s) {
    return SignInSeams{std::move(opener), wait, CallbackLimits{}};
  }

  std::unique_ptr<StubServer> stub_;
};

TEST_F(SignInAttempt, AWrongStateIsAnswered404AndTheRightOneEndsTheWait) {
  std::string wrong_reply, right_reply;
  ScriptedBrowser browser([&](const std::string& address) {
    const std::uint16_t port = callback_port_of(address);
    const std::string state = testing::query_value(address, "state");
    // Both requests use the real state, the first with an extra character at its end, so a
    // comparison by prefix would wrongly accept it.
    wrong_reply = testing::exchange_raw(port, callback_request("code=c0&state=" + state + "x"));
    right_reply = testing::exchange_raw(port, callback_request("code=c1&state=" + state));
  });
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url()), false, seams(browser.opener()));
  // The attempt can return while the script is still reading its reply. Joining first makes both
  // reply strings complete and readable from this thread.
  browser.join();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(*tokens, (Tokens{"at", "rt", 120}));
  EXPECT_EQ(wrong_reply, callback_reply({}));
  EXPECT_EQ(right_reply, callback_reply({CallbackOutcome::Kind::code, "c1"}));

  // The exchange carries the code, the redirect address and the verifier
  // whose challenge the authorize address named.
  const std::string authorize = browser.opened().at(0);
  const auto requests = stub_->requests();
  // One request in all: the code c0, which came with the wrong state, was never sent to the token
  // endpoint.
  ASSERT_EQ(requests.size(), 1u);
  const FormPairs form = form_urldecode(requests[0].body);
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "c1"}));
  EXPECT_EQ(form[2].first, "redirect_uri");
  EXPECT_EQ(form[2].second, testing::query_value(authorize, "redirect_uri"));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"client_id", "ClientId12345678"}));
  EXPECT_EQ(form[4].first, "code_verifier");
  // The verifier is random and never shown to the browser, so it is checked by hashing it and
  // comparing the result with the challenge in the authorize address.
  EXPECT_EQ(code_challenge(form[4].second), testing::query_value(authorize, "code_challenge"));
  // The state travels openly in the browser's address. Using the same token for both would give
  // the verifier away.
  EXPECT_NE(form[4].second, testing::query_value(authorize, "state"));
}

TEST_F(SignInAttempt, CompletesWhileThreeHundredIdleConnectionsAreOpen) {
  // Other local programs hold 300 connections open without a word; the
  // browser's callback, coming last, still ends the wait.
  std::vector<TcpStream> idle;
  std::string reply;
  ScriptedBrowser browser([&](const std::string& address) {
    const std::uint16_t port = callback_port_of(address);
    for (int i = 0; i < 300; ++i) {
      auto client = TcpStream::connect_loopback(port);
      if (!client) {
        // Returning here sends no callback, so the attempt then waits until its 60 second limit
        // before the test ends.
        ADD_FAILURE() << client.error();
        return;
      }
      // Moving the stream into the outer vector keeps the connection open after the loop step and
      // until the end of the test.
      idle.push_back(std::move(*client));
    }
    reply = testing::exchange_raw(port, callback_request("code=c1&state=" + testing::query_value(address, "state")));
  });
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url()), false, seams(browser.opener()));
  browser.join();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(*tokens, (Tokens{"at", "rt", 120}));
  EXPECT_EQ(reply, callback_reply({CallbackOutcome::Kind::code, "c1"}));
  EXPECT_EQ(idle.size(), 300u);
}

TEST_F(SignInAttempt, ABrowserRefusalEndsTheAttemptWithItsSentence) {
  ScriptedBrowser browser([&](const std::string& address) {
    // The refusal carries the right state. With a wrong one it would be answered 404 and the
    // attempt would go on waiting.
    testing::exchange_raw(callback_port_of(address),
                          callback_request("error=access_denied&state=" + testing::query_value(address, "state")));
  });
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url()), false, seams(browser.opener()));
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), "Sign-in was cancelled in the browser.");
  // No code arrived, so nothing may have been sent to the token endpoint.
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(SignInAttempt, APortHeldByAnotherListenerOpensNoBrowser) {
  // A port of the system's choosing stands in for 47833, which other tests
  // and programs may hold at any moment.
  auto held = TcpListener::bind_loopback(0);
  ASSERT_TRUE(held);
  ScriptedBrowser browser([](const std::string&) {});
  // The listener above stays open through this call. The port has to be taken before the page is
  // opened, or the browser would be sent to a callback that another program answers.
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url(), held->port()), false, seams(browser.opener()));
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), port_in_use_text(held->port()));
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(port_in_use_text(kCallbackPort),
            "Port 47833 on this computer is in use. Close the program using it, then try again.");
}

TEST_F(SignInAttempt, GivingUpAfterTheWaitLimitFreesThePort) {
  // The test needs a known port that it can bind again afterwards, so it takes one from the system
  // and gives it back before the attempt starts.
  auto probe = TcpListener::bind_loopback(0);
  ASSERT_TRUE(probe);
  const std::uint16_t port = probe->port();
  probe->close();

  ScriptedBrowser browser([](const std::string&) {});
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url(), port), false, seams(browser.opener(), 300ms));
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), "Sign-in took too long. Try again.");
  // The attempt has to have closed its listener by the time it returns, not at some later moment.
  EXPECT_TRUE(TcpListener::bind_loopback(port)) << "a second sign-in can bind at once";
}

TEST_F(SignInAttempt, CancellingEndsTheWaitAndFreesThePort) {
  std::stop_source cancel;
  // The stop comes from the browser's thread after the page was handed over, so it may arrive just
  // before the attempt starts to wait or during the wait. Both must end with the same sentence.
  ScriptedBrowser browser([&](const std::string&) { cancel.request_stop(); });
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url()), false, seams(browser.opener()), cancel.get_token());
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), "Sign-in was cancelled.");
  // The attempt chose its own port, so the number is taken from the address the browser was given.
  auto again = TcpListener::bind_loopback(callback_port_of(browser.opened().at(0)));
  EXPECT_TRUE(again);
}

TEST_F(SignInAttempt, TheOpenerFailureEndsTheAttempt) {
  // The opener's text is passed on unchanged, and the attempt ends without waiting for a callback
  // that could not come.
  auto tokens = run_oauth_sign_in(config_for(stub_->base_url()), false,
                                  seams([](std::string_view) -> Result<void> { return fail("Your browser could not be opened."); }));
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), "Your browser could not be opened.");
}

TEST(SignUpPreflight, OpensTheSignUpPageOnlyForAnHttpsSignInLocation) {
  struct Case {
    const char* label;
    StubReply reply;
    const char* page;  // nullptr: the authorize address
  };
  // The Location header decides, not the status: a 200 with a suitable location counts, and the
  // header name matches in any case. Where no sign-up address can be made from it, the browser
  // gets the plain authorize address.
  const Case cases[] = {
      {"302 to an https sign-in page", StubReply::full(302, {{"Location", "https://acc.example/sign-in?r=1"}}, ""),
       "https://acc.example/sign-up?r=1"},
      {"location on a 200", StubReply::full(200, {{"location", "https://acc.example/x/sign-in"}}, "hi"),
       "https://acc.example/x/sign-up"},
      {"http location", StubReply::full(302, {{"Location", "http://acc.example/sign-in"}}, ""), nullptr},
      {"relative location", StubReply::full(302, {{"Location", "/sign-in"}}, ""), nullptr},
      {"trailing slash", StubReply::full(302, {{"Location", "https://acc.example/sign-in/"}}, ""), nullptr},
      {"no location", StubReply::full(200, {}, ""), nullptr},
      {"non-ASCII location", StubReply::full(302, {{"Location", "https://acc.example/\xc3\xa9/sign-in"}}, ""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stub = StubServer::start(c.reply);
    std::stop_source cancel;
    std::string opened;
    // This opener starts no thread and runs inside the attempt, so the address can be read as soon
    // as the call returns. The stop is requested before the wait begins, which ends the attempt
    // early.
    const PageOpener opener = [&](std::string_view address) -> Result<void> {
      opened = address;
      cancel.request_stop();  // the page is all this test wants
      return {};
    };
    auto tokens = run_oauth_sign_in(config_for(stub->base_url()), true, SignInSeams{opener, 60s, {}},
                                    cancel.get_token());
    EXPECT_FALSE(tokens);
    const auto requests = stub->requests();
    // The one request is the preflight GET. Its redirect is not followed, and with no code
    // received there is no token request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].target.starts_with("/oauth/authorize?response_type=code&"));
    if (c.page != nullptr) {
      EXPECT_EQ(opened, c.page);
    } else {
      // The fallback is the very address the preflight asked for, query included, so its state and
      // challenge still belong to this attempt.
      EXPECT_EQ(opened, stub->base_url() + requests[0].target);
    }
  }
}

TEST(SignUpPreflight, NoAnswerFallsBackToTheAuthorizeAddress) {
  std::uint16_t port = 0;
  {
    // The listener is closed at the end of this block, so the preflight finds nobody listening on
    // the port.
    auto listener = TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  std::stop_source cancel;
  std::string opened;
  const PageOpener opener = [&](std::string_view address) -> Result<void> {
    opened = address;
    cancel.request_stop();
    return {};
  };
  const std::string issuer = "http://127.0.0.1:" + std::to_string(port);
  (void)run_oauth_sign_in(config_for(issuer), true, SignInSeams{opener, 60s, {}}, cancel.get_token());
  // The start of the address is compared because the state and the challenge differ on each run.
  // The failed preflight must not end the attempt: the browser is still opened.
  EXPECT_TRUE(opened.starts_with(issuer + "/oauth/authorize?response_type=code&")) << opened;
}

}  // namespace
}  // namespace nimbrel
