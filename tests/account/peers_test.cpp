// Sign-in against real peers: the stand-in identity service with Debian's
// headless Chromium as the browser (and curl for the exact 404 bytes), the
// npm package oauth2-mock-server as an identity service nobody here wrote,
// and Node's URL / openssl as oracles for the authorize address and the
// challenge. Everything listens on 127.0.0.1 only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_service.h"
#include "account/oauth.h"
#include "account_test_support.h"
#include "base/text.h"
#include "required_tool.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kChromium = "/usr/bin/chromium";
const fs::path kPeerFolder = "tests/account/peer";  // tests run from the repository root

// A child started from an argument vector with its standard output on a pipe,
// standard error silenced. (A small helper of its own: this binary also links
// the fake desktop, whose interface declares a class of the same name as the
// base process helper's.)
class Child {
 public:
  static std::optional<Child> start(const std::vector<std::string>& argv, const fs::path& working_dir = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, ended as a whole
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return std::nullopt;
    }
    Child child;
    child.pid_ = pid;
    child.out_ = out[0];
    return child;
  }
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(out_, other.out_);
    return *this;
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Standard output up to the first line feed (without it).
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Standard output to its end, then the exit.
  std::string read_all_and_wait() {
    std::string all;
    char block[4096];
    for (;;) {
      const ssize_t got = ::read(out_, block, sizeof block);
      if (got <= 0) break;
      all.append(block, static_cast<std::size_t>(got));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return all;
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a program to its end and gives its standard output. Every program run
// here bounds its own time (curl --max-time, chromium ends after the dump).
std::string run(const std::vector<std::string>& argv) {
  auto child = Child::start(argv);
  if (!child) return "start failed";
  return child->read_all_and_wait();
}

// A server process that prints "listening http://127.0.0.1:<port>" first.
struct ServerProcess {
  std::optional<Child> child;
  std::string base_url;

  static std::optional<ServerProcess> start(const std::vector<std::string>& argv, const fs::path& working_dir = {}) {
    auto child = Child::start(argv, working_dir);
    if (!child) return std::nullopt;
    const std::string line = child->read_line();
    constexpr std::string_view kPrefix = "listening ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    ServerProcess server;
    server.base_url = line.substr(kPrefix.size());
    server.child = std::move(*child);
    return server;
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-account-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

std::vector<std::string> chromium_dump_dom(const fs::path& profile, const std::string& address) {
  return {"timeout",
          "120",
          kChromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile.string(),
          "--dump-dom",
          address};
}

OAuthConfig config_for(std::string issuer) { return OAuthConfig{std::move(issuer), "ClientId12345678", 0, std::nullopt}; }

// ---- oracles -------------------------------------------------------------

TEST(Oracles, AuthorizeAddressEqualsWhatNodeSerialises) {
  const char* issuers[] = {"https://clerk.example.com", "https://Clerk.Example.COM:443/tenant",
                           "https://clerk.example.com:8443/a/b", "https://bücher.example/pfad"};
  for (const char* issuer : issuers) {
    SCOPED_TRACE(issuer);
    const std::string state = random_token();
    const std::string verifier = random_token();
    const std::string redirect = "http://127.0.0.1:47833/callback";
    auto url = build_authorize_url(config_for(issuer), redirect, state, verifier);
    ASSERT_TRUE(url) << url.error();
    const std::string node = run({"node", "tests/account/authorize_oracle.mjs", issuer, "ClientId12345678", redirect,
                                  state, code_challenge(verifier)});
    EXPECT_EQ(url->href(), node);
  }
}

TEST(Oracles, ChallengeEqualsOpensslDigestInBase64Url) {
  for (int i = 0; i < 3; ++i) {
    const std::string verifier = random_token();
    const std::string oracle =
        run({"sh", "-c", "printf %s \"$1\" | openssl dgst -sha256 -binary | basenc --base64url | tr -d =", "sh",
             verifier});
    EXPECT_EQ(code_challenge(verifier), std::string(trim(oracle))) << verifier;
  }
}

// ---- the stand-in identity service with a real browser -------------------

TEST(RealBrowser, ChromiumBringsTheCodeBackAndCurlSeesThe404ForAWrongState) {
  if (!fs::exists(kChromium)) NIMBREL_TOOL_MISSING("chromium is not installed");
  auto stub = ServerProcess::start({"python3", "tools/identity_stub/identity_stub.py", "--port", "0", "--client-id",
                                    "ClientId12345678", "--email", "ada@example.com", "--name", "Ada"});
  ASSERT_TRUE(stub) << "the stand-in identity service did not start";

  TempDir profile;
  ASSERT_FALSE(profile.path.empty());
  std::string curl_output, dom;
  std::thread browser;
  const PageOpener opener = [&](std::string_view address) -> Result<void> {
    // The attempt waits only after this returns, so the browser runs apart.
    browser = std::thread([&, authorize = std::string(address)] {
      const std::uint16_t port = parse_url(testing::query_value(authorize, "redirect_uri")).value().port().value();
      const std::string state = testing::query_value(authorize, "state");
      curl_output = run({"curl", "-si", "--max-time", "30",
                         "http://127.0.0.1:" + std::to_string(port) + "/callback?code=forged&state=" + state + "0"});
      dom = run(chromium_dump_dom(profile.path, authorize));
    });
    return {};
  };
  auto tokens = run_oauth_sign_in(config_for(stub->base_url), false, SignInSeams{opener, 240s, {}});
  if (browser.joinable()) browser.join();

  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_TRUE(tokens->access_token.starts_with("at_"));
  EXPECT_TRUE(tokens->refresh_token && tokens->refresh_token->starts_with("rt_"));
  EXPECT_EQ(tokens->expires_in, 3600u);

  // curl -si shows the 404 reply byte for byte: the status, the five headers
  // in order, Content-Length 320 and the page.
  EXPECT_EQ(curl_output, callback_reply({}));
  EXPECT_NE(curl_output.find("\r\nContent-Length: 320\r\n"), std::string::npos);
  // The browser rendered the success page.
  EXPECT_NE(dom.find("<h1>You're signed in</h1><p>Close this tab and go back to Nimbrel.</p>"), std::string::npos)
      << dom;

  // The identity service accepts the access token it issued for this sign-in.
  HttpRequest userinfo = account_http_client(config_for(stub->base_url), "GET", stub->base_url + "/oauth/userinfo");
  userinfo.headers.emplace_back("Authorization", "Bearer " + tokens->access_token);
  auto reply = send(userinfo, 16 << 20);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("\"email\":\"ada@example.com\""), std::string::npos) << reply->body;
}

// ---- a peer nobody here wrote --------------------------------------------

class MockPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPeerFolder / "node_modules" / "oauth2-mock-server")) {
      NIMBREL_TOOL_MISSING("oauth2-mock-server is not installed; run scripts/setup");
    }
    auto started = ServerProcess::start({"node", "mock_identity.mjs"}, kPeerFolder);
    ASSERT_TRUE(started) << "oauth2-mock-server did not start";
    peer_ = std::move(*started);
  }
  ServerProcess peer_;
};

TEST_F(MockPeer, SignsInThroughTheProductPaths) {
  std::thread browser;
  std::string followed;
  const PageOpener opener = [&](std::string_view address) -> Result<void> {
    browser = std::thread([&, authorize = std::string(address)] {
      // A browser that follows the redirect back to the loopback page.
      followed = run({"curl", "-sL", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
                      authorize});
    });
    return {};
  };
  auto tokens = run_oauth_sign_in(config_for(peer_.base_url), false, SignInSeams{opener, 120s, {}});
  if (browser.joinable()) browser.join();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_TRUE(tokens->refresh_token.has_value());
  EXPECT_TRUE(followed.starts_with("200 http://127.0.0.1:")) << followed;
}

TEST_F(MockPeer, RefusesAVerifierThatDoesNotMatchTheChallenge) {
  const std::string redirect = "http://127.0.0.1:9/callback";
  const std::string verifier = random_token();
  // Two codes, each bound to the challenge of `verifier`.
  auto code_for = [&] {
    auto authorize = build_authorize_url(config_for(peer_.base_url), redirect, "s", verifier).value();
    auto reply = send(account_http_client(config_for(peer_.base_url), "GET", authorize.href()), 16 << 20);
    if (!reply || reply->status != 302) return std::string();
    return testing::query_value(std::string(reply->header("location").value_or("")), "code");
  };
  auto form = [&](std::string code, std::string with_verifier) {
    return FormPairs{{"grant_type", "authorization_code"}, {"code", std::move(code)}, {"redirect_uri", redirect},
                     {"client_id", "ClientId12345678"}, {"code_verifier", std::move(with_verifier)}};
  };

  const std::string first = code_for();
  ASSERT_FALSE(first.empty());
  ::testing::internal::CaptureStderr();
  auto wrong = request_tokens(config_for(peer_.base_url), form(first, random_token()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The sign-in service had a problem. Try again shortly.");
  EXPECT_TRUE(log.starts_with("[account] token request answered 400 Bad Request: ")) << log;

  const std::string second = code_for();
  auto right = request_tokens(config_for(peer_.base_url), form(second, verifier));
  ASSERT_TRUE(right) << right.error();
  EXPECT_TRUE(std::holds_alternative<Tokens>(*right));
}

}  // namespace
}  // namespace nimbrel
