// The loopback callback page: request-line parsing, the exact replies, and
// one served connection over a real loopback socket.
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <future>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "account/callback_server.h"
#include "account_test_support.h"
#include "connection_churn.h"
#include "net/tcp_listener.h"

// Failures the system may report from an accept, made to happen on demand:
// the next accept in this process fails with `failing_accept_error` while
// `failing_accept` is set.
namespace {
std::atomic<bool> failing_accept{false};
std::atomic<int> failing_accept_error{0};
}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept4"));
  if (failing_accept.exchange(false)) {
    errno = failing_accept_error;
    return -1;
  }
  return real(fd, address, length, flags);
}

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Kind = CallbackOutcome::Kind;

constexpr std::string_view kState = "abc123";

struct ParseCase {
  const char* label;
  std::string request;
  CallbackOutcome expected;
};

TEST(ParseCallback, DecidesFromTheRequestLineAndRefusesABadHead) {
  const CallbackOutcome none{};
  const ParseCase cases[] = {
      {"code and state", "GET /callback?code=C1&state=abc123 HTTP/1.1\r\nHost: x\r\n\r\n", {Kind::code, "C1"}},
      {"line without CR", "GET /callback?state=abc123&code=C1 HTTP/1.1\nHost: x\n\n", {Kind::code, "C1"}},
      {"no line feed at all", "GET /callback?state=abc123&code=C1 HTTP/1.1", {Kind::code, "C1"}},
      {"no version", "GET /callback?state=abc123&code=C1", {Kind::code, "C1"}},
      {"empty code", "GET /callback?state=abc123&code= HTTP/1.1\r\n\r\n", {Kind::code, ""}},
      {"percent-encoded code and state", "GET /callback?state=%61bc123&code=a%2Bb+c HTTP/1.1\r\n\r\n",
       {Kind::code, "a+b c"}},
      {"access denied", "GET /callback?state=abc123&error=access_denied HTTP/1.1\r\n\r\n",
       {Kind::refused, "Sign-in was cancelled in the browser."}},
      {"other error with a code", "GET /callback?code=C&state=abc123&error=server_error HTTP/1.1\r\n\r\n",
       {Kind::refused, "Clerk could not sign you in. Try again."}},
      {"empty error", "GET /callback?state=abc123&error= HTTP/1.1\r\n\r\n",
       {Kind::refused, "Clerk could not sign you in. Try again."}},
      {"dot segments resolved", "GET /x/../callback?state=abc123&code=C HTTP/1.1\r\n\r\n", {Kind::code, "C"}},
      {"state twice, first counts", "GET /callback?state=abc123&state=zzz&code=C HTTP/1.1\r\n\r\n",
       {Kind::code, "C"}},
      {"state twice, first wrong", "GET /callback?state=zzz&state=abc123&code=C HTTP/1.1\r\n\r\n", none},
      {"wrong state", "GET /callback?state=abc124&code=C HTTP/1.1\r\n\r\n", none},
      {"state differs in case", "GET /callback?state=ABC123&code=C HTTP/1.1\r\n\r\n", none},
      {"no state", "GET /callback?code=C HTTP/1.1\r\n\r\n", none},
      {"no code", "GET /callback?state=abc123 HTTP/1.1\r\n\r\n", none},
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", none},
      {"trailing slash", "GET /callback/?state=abc123&code=C HTTP/1.1\r\n\r\n", none},
      {"capital path", "GET /Callback?state=abc123&code=C HTTP/1.1\r\n\r\n", none},
      {"POST", "POST /callback?state=abc123&code=C HTTP/1.1\r\n\r\n", none},
      // A blank before a header's colon refuses the whole head, code or not.
      {"blank before a colon", "GET /callback?state=abc123&code=C HTTP/1.1\r\nHost : x\r\n\r\n",
       {Kind::bad_head, ""}},
      {"folded header line", "GET /callback?state=abc123&code=C HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
       {Kind::bad_head, ""}},
      {"NUL in a header", std::string("GET /callback?state=abc123&code=C HTTP/1.1\r\nX: a\0\r\n\r\n", 53),
       {Kind::bad_head, ""}},
      {"two Content-Length headers",
       "GET /callback?state=abc123&code=C HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
       {Kind::bad_head, ""}},
      {"a header line without a colon", "GET /callback?state=abc123&code=C HTTP/1.1\r\nHost x\r\n\r\n",
       {Kind::bad_head, ""}},
      {"a header line without a name", "GET /callback?state=abc123&code=C HTTP/1.1\r\n: x\r\n\r\n",
       {Kind::bad_head, ""}},
      {"a blank after the colon only", "GET /callback?state=abc123&code=C HTTP/1.1\r\nHost:  x \r\n\r\n",
       {Kind::code, "C"}},
      {"lower-case get", "get /callback?state=abc123&code=C HTTP/1.1\r\n\r\n", none},
      {"two spaces make an empty target", "GET  /callback?state=abc123&code=C HTTP/1.1\r\n\r\n", none},
      {"no space", "GET\r\n\r\n", none},
      {"empty text", "", none},
      {"code only in a header", "GET / HTTP/1.1\r\nX: /callback?state=abc123&code=C\r\n\r\n", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_callback(c.request, kState), c.expected);
  }
}

TEST(CallbackReply, PagesHaveTheirFixedLengthsAndHeaders) {
  const std::string code_reply = callback_reply({Kind::code, "C"});
  EXPECT_EQ(callback_page("You're signed in", "Close this tab and go back to Nimbrel.").size(), 362u);
  EXPECT_EQ(callback_page("Not signed in", "Close this tab and try again from Nimbrel.").size(), 363u);
  EXPECT_EQ(callback_page("Nothing here", "").size(), 320u);

  const std::string page404 = callback_page("Nothing here", "");
  EXPECT_EQ(callback_reply({}),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 320\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Connection: close\r\n"
            "\r\n" +
                page404);
  EXPECT_TRUE(page404.starts_with("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Nimbrel</title>"));
  EXPECT_TRUE(page404.ends_with("<div><h1>Nothing here</h1><p></p></div>"));
  EXPECT_TRUE(code_reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(code_reply.find("Content-Length: 362\r\n"), std::string::npos);
  EXPECT_TRUE(callback_reply({Kind::refused, "x"}).ends_with("<h1>Not signed in</h1><p>Close this tab and try again from Nimbrel.</p></div>"));
}

TEST(CallbackRequestLength, EndsAtTheBlankLineAt16KiBOrAtTheEnd) {
  EXPECT_EQ(callback_request_length("GET / HTTP/1.1\r\nHost: x\r\n", false), 0u);
  EXPECT_EQ(callback_request_length("GET / HTTP/1.1\r\n\r\nrest", false), 18u);
  EXPECT_EQ(callback_request_length("GET / HTTP/1.1\r\n", true), 16u);
  EXPECT_EQ(callback_request_length(std::string(20000, 'a'), false), 16384u);
  // Lines ending in a bare LF end the head at their empty line too.
  EXPECT_EQ(callback_request_length("GET / HTTP/1.1\nHost: x\n\nrest", false), 24u);
  EXPECT_EQ(callback_request_length("GET / HTTP/1.1\r\nHost: x\n\r\nrest", false), 26u);
  EXPECT_EQ(callback_request_length("GET / HTTP/1.1\n\n", false), 16u);
}

// The listener served as the sign-in's wait serves it.
class ServeConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = TcpListener::bind_loopback(0);
    ASSERT_TRUE(bound) << bound.error();
    listener_ = std::move(*bound);
    auto channel = make_channel<CallbackReport>(1);
    sender_ = std::move(channel.first);
    receiver_ = std::move(channel.second);
  }

  void serve(CallbackLimits limits = {}, std::shared_ptr<CallbackPage> page = nullptr) {
    server_ = std::make_unique<CallbackServer>(listener_, std::string(kState), std::move(sender_), limits,
                                               std::move(page));
  }
  void serve(std::chrono::milliseconds read_limit) { serve(CallbackLimits{read_limit}); }

  TcpListener listener_;
  CallbackSender sender_;
  ChannelReceiver<CallbackReport> receiver_;
  std::unique_ptr<CallbackServer> server_;
};

TEST_F(ServeConnection, AnswersThePageThenReportsTheCode) {
  serve();
  const std::string reply =
      testing::exchange_raw(listener_.port(), "GET /callback?code=the-code&state=abc123 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reply, callback_reply({Kind::code, "the-code"}));
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CallbackReport("the-code"));
}

TEST_F(ServeConnection, TheCodeTakenGetsItsPageOnlyOnceTheAttemptsOutcomeIsKnown) {
  // The browser's page waits for the attempt: "You're signed in" only for
  // one that ended signed in; "Not signed in" for one that did not, one
  // whose page went without an outcome, and one whose outcome did not come
  // within the page's limit (a short one here; nothing settles it).
  struct Case {
    std::string name;
    std::optional<bool> signed_in;  // none: the attempt drops the page unsettled
    std::chrono::milliseconds limit;
    Kind page;
  };
  const Case cases[] = {
      {"signed in", true, kCallbackPageWaitLimit, Kind::code},
      {"failed or cancelled", false, kCallbackPageWaitLimit, Kind::refused},
      {"dropped unsettled", std::nullopt, kCallbackPageWaitLimit, Kind::refused},
      {"no outcome within the limit", std::nullopt, 50ms, Kind::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto page = std::make_shared<CallbackPage>(c.limit);
    serve({}, page);
    auto reply = std::async(std::launch::async, [this] {
      return testing::exchange_raw(listener_.port(), "GET /callback?code=the-code&state=abc123 HTTP/1.1\r\n\r\n");
    });
    auto report = receiver_.recv_for(10s);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, CallbackReport("the-code"));
    if (c.limit == kCallbackPageWaitLimit) {
      server_.reset();  // the wait ends with the code, as the attempt's does
      if (c.signed_in) page->settle(*c.signed_in);
      page.reset();
    }
    EXPECT_EQ(reply.get(), callback_reply({c.page, ""}));
    server_.reset();
  }
}

TEST_F(ServeConnection, AWrongStateGetsThe404AndReportsNothing) {
  serve();
  const std::string reply = testing::exchange_raw(listener_.port(), "GET /callback?code=c&state=nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, callback_reply({}));
  server_.reset();
  EXPECT_FALSE(receiver_.try_recv());
}

TEST_F(ServeConnection, ABlankBeforeAColonGetsThe400AndReportsNothing) {
  serve();
  const std::string reply = testing::exchange_raw(
      listener_.port(), "GET /callback?code=c&state=abc123 HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 40);
  EXPECT_EQ(reply, callback_reply({Kind::bad_head, ""}));
  server_.reset();
  EXPECT_FALSE(receiver_.try_recv());
}

// A head whose lines end in a bare LF is answered as soon as it is whole,
// not left waiting for a CR LF CR LF that never comes.
TEST_F(ServeConnection, AHeadWithBareLineFeedsIsAnsweredAtItsEmptyLine) {
  serve(CallbackLimits{60s});
  const std::string reply = testing::exchange_raw(
      listener_.port(), "GET /callback?code=lf&state=abc123 HTTP/1.1\nHost: 127.0.0.1\n\n");
  EXPECT_EQ(reply, callback_reply({Kind::code, "lf"}));
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CallbackReport("lf"));
}

TEST_F(ServeConnection, AnOversizedHeadIsCutAt16KiBAndStillParsed) {
  serve();
  std::string request = "GET /callback?code=big&state=abc123 HTTP/1.1\r\nX-Fill: ";
  request.append(20000 - request.size(), 'a');  // no blank line anywhere
  const std::string reply = testing::exchange_raw(listener_.port(), request);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 40);
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CallbackReport("big"));
}

TEST_F(ServeConnection, ARefusalIsReportedAsItsSentence) {
  serve();
  const std::string reply =
      testing::exchange_raw(listener_.port(), "GET /callback?error=access_denied&state=abc123 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  ASSERT_FALSE(report->has_value());
  EXPECT_EQ(report->error(), "Sign-in was cancelled in the browser.");
}

TEST_F(ServeConnection, ASilentPeerIsClosedUnansweredAfterTheReadLimit) {
  serve(300ms);
  auto client = TcpStream::connect_loopback(listener_.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_all("GET /callback?code=c&state=abc123 HTTP/1.1\r\n"));  // head never ends
  ReadResult read = client->read_some(1024, deadline_after(20s));
  EXPECT_EQ(read.status, IoStatus::eof);
  EXPECT_EQ(read.data, "");
  server_.reset();
  EXPECT_FALSE(receiver_.try_recv());
}

TEST_F(ServeConnection, ADroppedCodeIsNeverToldItSignedIn) {
  // The attempt takes one report. A code after it (a later callback, or a
  // forged one with the right state), even once the first was received,
  // and a code for an attempt that no longer waits, are dropped: their
  // browser gets the "Not signed in" page, never "You're signed in".
  const std::string not_signed_in = callback_reply({Kind::refused, ""});
  ASSERT_NE(not_signed_in.find("Not signed in"), std::string::npos);
  serve();
  EXPECT_EQ(testing::exchange_raw(listener_.port(), "GET /callback?code=first&state=abc123 HTTP/1.1\r\n\r\n"),
            callback_reply({Kind::code, "first"}));
  EXPECT_EQ(testing::exchange_raw(listener_.port(), "GET /callback?code=second&state=abc123 HTTP/1.1\r\n\r\n"),
            not_signed_in);
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CallbackReport("first"));
  EXPECT_EQ(testing::exchange_raw(listener_.port(), "GET /callback?code=third&state=abc123 HTTP/1.1\r\n\r\n"),
            not_signed_in);
  EXPECT_FALSE(receiver_.try_recv());
}

TEST_F(ServeConnection, ACodeForAnAttemptThatEndedIsNotToldItSignedIn) {
  receiver_ = {};  // the attempt no longer receives
  serve();
  const std::string reply =
      testing::exchange_raw(listener_.port(), "GET /callback?code=late&state=abc123 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, callback_reply({Kind::refused, ""}));
}

// Silent connections take no place: with four places and six silent ones
// open, a request is answered and none of them is closed. Past the queue's
// bound of eight, the oldest silent ones make room.
// An accept that fails for the connection it would have taken, or for want
// of descriptors or memory for a moment, ends nothing: the browser that
// comes next is answered.
TEST_F(ServeConnection, AnAcceptThatFailsForAMomentEndsNothing) {
  serve();
  for (const int error : {ECONNABORTED, EPROTO, ENETDOWN, EHOSTUNREACH, EPERM, EMFILE, ENOBUFS, ENOMEM}) {
    SCOPED_TRACE(error);
    failing_accept_error = error;
    failing_accept = true;
    EXPECT_EQ(testing::exchange_raw(listener_.port(), "GET /callback?code=c&state=other HTTP/1.1\r\n\r\n"),
              callback_reply({Kind::not_callback, {}}));
    EXPECT_FALSE(failing_accept);
    EXPECT_EQ(server_->failure(), std::nullopt);
  }
}

TEST_F(ServeConnection, SilentConnectionsTakeNoPlaceAndTheOldestMakeRoomInAFullQueue) {
  serve(CallbackLimits{10s, 4, 8});
  std::vector<TcpStream> idle;
  const auto open_idle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto client = TcpStream::connect_loopback(listener_.port());
      ASSERT_TRUE(client) << client.error();
      idle.push_back(std::move(*client));
    }
  };
  open_idle(6);
  EXPECT_EQ(testing::exchange_raw(listener_.port(), "GET /callback?code=c8&state=abc123 HTTP/1.1\r\n\r\n"),
            callback_reply({Kind::code, "c8"}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(idle[i].read_some(1024, deadline_after(300ms)).status, IoStatus::timed_out) << i;
  open_idle(4);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(idle[i].read_some(1024, deadline_after(5s)).status, IoStatus::eof) << i;
  for (int i = 2; i < 10; ++i) EXPECT_EQ(idle[i].read_some(1024, deadline_after(300ms)).status, IoStatus::timed_out) << i;
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CallbackReport("c8"));
}

TEST_F(ServeConnection, PeersThatLeftWithoutSendingTakeNoPlace) {
  // Queued before the server runs: four that stay, then many that leave at once.
  std::vector<TcpStream> idle;
  for (int i = 0; i < 4; ++i) {
    auto client = TcpStream::connect_loopback(listener_.port());
    ASSERT_TRUE(client) << client.error();
    idle.push_back(std::move(*client));
  }
  for (int i = 0; i < 200; ++i) {
    auto gone = TcpStream::connect_loopback(listener_.port());
    ASSERT_TRUE(gone) << gone.error();
  }
  // A place for each that stays and one for the request: the request's
  // connection may be taken in before its bytes come (then it is a silent
  // newcomer for a moment), so with fewer places it could rightly take the
  // place of one that stays.
  serve(CallbackLimits{10s, 5});
  const std::string reply =
      testing::exchange_raw(listener_.port(), "GET /callback?code=c5&state=abc123 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, callback_reply({Kind::code, "c5"}));
  // Those that left took no place: none of the four that stay was closed to
  // make room.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idle[i].read_some(1024, deadline_after(300ms)).status, IoStatus::timed_out) << i;
}

// Connections that send part of a request line and stall, one byte at a
// time or not at all, do not keep the browser's request out for long.
TEST_F(ServeConnection, AnswersARequestBehindConnectionsStalledMidRequest) {
  serve(CallbackLimits{300s, 4});
  std::vector<TcpStream> stalled;
  for (int i = 0; i < 16; ++i) {
    auto client = TcpStream::connect_loopback(listener_.port());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->write_all(i % 2 == 0 ? "GET /cal" : "G"));
    stalled.push_back(std::move(*client));
  }
  const std::string reply =
      testing::exchange_raw(listener_.port(), "GET /callback?code=c9&state=abc123 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, callback_reply({Kind::code, "c9"}));
}

TEST_F(ServeConnection, AHeadBeingReadIsNeverDroppedForNewcomers) {
  serve(CallbackLimits{10s, 4, 4});
  auto browser = TcpStream::connect_loopback(listener_.port());
  ASSERT_TRUE(browser) << browser.error();
  ASSERT_TRUE(browser->write_all("GET /callback?code=c7&state=abc123 HTTP/1.1\r\n"));
  std::vector<TcpStream> idle;
  for (int i = 0; i < 8; ++i) {
    auto client = TcpStream::connect_loopback(listener_.port());
    ASSERT_TRUE(client) << client.error();
    idle.push_back(std::move(*client));
  }
  // The queue holds four silent ones: the four that came first were closed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idle[i].read_some(1024, deadline_after(5s)).status, IoStatus::eof) << i;
  ASSERT_TRUE(browser->write_all("Host: 127.0.0.1\r\n\r\n"));
  std::string reply;
  for (;;) {
    ReadResult read = browser->read_some(65536, deadline_after(5s));
    if (read.status != IoStatus::ok) break;
    reply += read.data;
  }
  EXPECT_EQ(reply, callback_reply({Kind::code, "c7"}));
}

// A browser's request is answered without working through the silent
// connections queued ahead of it: working through them in turn closed all
// but a few before the answer. How many the intake has dropped by then
// depends on the machine's speed, hence the margin.
TEST_F(ServeConnection, AnswersARequestBehindManySilentConnectionsAtOnce) {
  const std::size_t count = std::min<std::size_t>(1500, testing::raise_open_file_limit() / 8);
  serve();
  testing::SilentConnections silent(listener_.port(), count);
  ASSERT_EQ(silent.opened(), count);
  const std::string reply =
      testing::exchange_raw(listener_.port(), "GET /callback?code=c3&state=abc123 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, callback_reply({Kind::code, "c3"}));
  EXPECT_LT(silent.closed_by_server(), count * 9 / 10);
}

TEST_F(ServeConnection, AnswersEveryRequestWhileSilentConnectionsFloodThePort) {
  serve();
  testing::ConnectionChurn churn(listener_.port());
  ASSERT_TRUE(churn.wait_for(1000, 20s));
  // 200 browsers, four at a time; the first code is reported, and only its
  // browser is told it signed in. Every tenth sends its request 200 ms after
  // connecting, as a browser does on a busy machine. Every request sent is
  // answered; on a machine too busy to take the flood in, the system may
  // refuse a connection before the server sees it (counted apart).
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  std::atomic<int> told_signed_in{0};
  {
    std::vector<std::jthread> browsers;
    for (int browser = 0; browser < 4; ++browser) {
      browsers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          const auto reply = testing::exchange_if_connected(
              listener_.port(), "GET /callback?code=flood&state=abc123 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
              i % 10 == 9 ? 200ms : 0ms);
          if (!reply) continue;
          ++sent;
          if (*reply == callback_reply({Kind::code, "flood"})) ++told_signed_in;
          if (*reply == callback_reply({Kind::code, "flood"}) || *reply == callback_reply({Kind::refused, ""})) {
            ++answered;
          }
        }
      });
    }
  }
  const double rate = churn.stop();
  std::printf("silent connections opened: %.0f a second; connections the system refused: %d\n", rate, 200 - sent);
  EXPECT_GE(sent, 100);
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(told_signed_in, 1);
  auto report = receiver_.recv_for(10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CallbackReport("flood"));
}

}  // namespace
}  // namespace nimbrel
