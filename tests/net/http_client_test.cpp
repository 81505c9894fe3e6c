/*
 * Drives the HTTP client against a scripted stub server on loopback and checks the bytes that went
 * out, the response that came back and the exact error text. Tests of whole responses call send
 * with a body limit of 16 << 20 bytes, while tests of streaming open an HttpStream and read it by
 * lines, by timed reads or up to a bound. A failure before the response head is complete reads
 * "error sending request for url (...)", and a break after it reads "error decoding response
 * body". Many expectations here turn on that split.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/tcp_listener.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::StubReply;
using testing::StubServer;
using Clock = std::chrono::steady_clock;

// Sets the address alone; the first test relies on the default method being GET, and other tests
// change further fields on the returned copy before they send it.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Streams the body line by line, recording the lines and how the read ended.
struct StreamOutcome {
  std::vector<std::string> lines;
  std::string error;  // empty when the body ended normally
};

// A failed open and a failed read both land in the error field, so a caller tells them apart by
// the text. Lines handed out before a read failure are kept.
StreamOutcome stream_lines(const HttpRequest& request, std::stop_token stop = {}) {
  StreamOutcome out;
  auto stream = HttpStream::open(request, stop);
  if (!stream) {
    out.error = stream.error();
    return out;
  }
  // Each view is copied into a string so the line lasts beyond the callback, and returning true
  // asks for the next one.
  auto done = for_each_line(*stream, [&](std::string_view line) {
    out.lines.emplace_back(line);
    return true;
  });
  if (!done) out.error = done.error();
  return out;
}

TEST(HttpClient, WholeResponseAndTheRequestAsSent) {
  auto stub = StubServer::start(StubReply::full(200, {{"Content-Type", "text/plain"}, {"X-Two", "a"}, {"x-two", "b"}},
                                                "hello"));
  HttpRequest request = get(stub->url("/path?q=1"));
  request.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  auto response = send(request, 16 << 20);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_text(), "200 OK");
  EXPECT_EQ(response->body, "hello");
  // X-Two and x-two count as one name in the lookup and the later value wins, so "a" followed by
  // "b" gives "b".
  EXPECT_EQ(response->header("x-two"), "b");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain");
  const auto seen = stub->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  // A header with an empty value must still be sent: an absent header would give no value here,
  // which does not equal "".
  EXPECT_EQ(seen[0].header("x-empty"), "");
  // An Expect header would ask the server for an interim reply before the body, so the client must
  // not add one on its own.
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST(HttpClient, BodiesGoOutWithTheirContentTypes) {
  auto stub = StubServer::start(StubReply::full(204, {}, ""));
  struct Case {
    HttpBody body;
    std::string content_type_prefix;
    std::string exact_body;  // empty: checked by substring below
  };
  // nlohmann::json keeps object keys sorted, so b and a go out as a and b, and é goes out as its
  // two UTF-8 bytes, not as an escape.
  nlohmann::json value = {{"b", 1}, {"a", "caf\xC3\xA9"}};
  // In the form row a blank becomes +, & becomes %26, the two bytes of é become %C3%A9 and ~
  // becomes %7E, while * stays as it is. The multipart row gives only a prefix of the content type
  // and no exact body, because the boundary that follows is not known to the test.
  const Case cases[] = {
      {json_body(value), "application/json", R"({"a":"café","b":1})"},
      {FormBody{{{"grant_type", "refresh_token"}, {"x", "a b&c=d/\xC3\xA9~*"}}}, "application/x-www-form-urlencoded",
       "grant_type=refresh_token&x=a+b%26c%3Dd%2F%C3%A9%7E*"},
      {RawBody{"\x01\x02", "application/octet-stream"}, "application/octet-stream", "\x01\x02"},
      {MultipartBody{{{"model", "whisper", {}, {}}, {"file", "RIFFDATA", "voice.webm", "audio/webm"}}},
       "multipart/form-data; boundary=", ""},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(stub->url("/up"));
    request.method = "POST";
    request.body = c.body;
    auto response = send(request, 16 << 20);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status_text(), "204 No Content");
    // One stub serves every case and its record grows, so the last entry belongs to the request
    // just sent.
    const auto seen = stub->requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_TRUE(seen.header("content-type").value_or("").starts_with(c.content_type_prefix))
        << seen.header("content-type").value_or("");
    if (!c.exact_body.empty()) {
      EXPECT_EQ(seen.body, c.exact_body);
    } else {
      // A part without a file name or media type has just its name line: the blank line follows at
      // once, with no Content-Type in between.
      EXPECT_NE(seen.body.find("name=\"model\"\r\n\r\nwhisper\r\n"), std::string::npos) << seen.body;
      EXPECT_NE(seen.body.find("name=\"file\"; filename=\"voice.webm\"\r\nContent-Type: audio/webm\r\n\r\nRIFFDATA"),
                std::string::npos)
          << seen.body;
    }
  }
}

TEST(HttpClient, RequestsThatCannotBeBuilt) {
  auto build = [](auto change) {
    // The starting request is well formed, so a rejection comes from the one change made to it.
    // Its port is a closed one: a change that slipped through would fail with the longer send text
    // instead of "builder error".
    HttpRequest request = get("http://127.0.0.1:9/x");
    change(request);
    return send(request, 16 << 20);
  };
  // Each lambda has a type of its own, so std::function gives the array a common one. The rows
  // cover the address, scheme, method, header value, header name and the media type of a multipart
  // part.
  const std::function<void(HttpRequest&)> broken[] = {
      [](HttpRequest& r) { r.url = "not an address"; },
      [](HttpRequest& r) { r.url = "ftp://127.0.0.1/x"; },
      [](HttpRequest& r) { r.method = "GE T"; },
      [](HttpRequest& r) { r.headers = {{"X-Bad", "a\r\nInjected: yes"}}; },
      [](HttpRequest& r) { r.headers = {{"Bad Name", "v"}}; },
      [](HttpRequest& r) { r.body = MultipartBody{{{"file", "x", "a.bin", "not a media type"}}}; },
      [](HttpRequest& r) { r.body = MultipartBody{{{"file", "x", "a.bin", "audio/"}}}; },
  };
  for (const auto& change : broken) {
    auto response = build(change);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "builder error");
  }
  // A parameter needs a name, an equals sign and a value: the value may be quoted and the blank
  // after the semicolon may be missing, but "charset" alone is refused.
  EXPECT_TRUE(valid_media_type("audio/webm;codecs=opus"));
  EXPECT_TRUE(valid_media_type("text/plain; charset=\"utf-8\""));
  EXPECT_FALSE(valid_media_type("text/plain; charset"));
}

TEST(HttpClient, RedirectIsReturnedUnfollowed) {
  auto stub = StubServer::start(StubReply::full(302, {{"Location", "/elsewhere"}}, "moved"));
  auto response = send(get(stub->url("/start")), 16 << 20);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status_text(), "302 Found");
  EXPECT_EQ(response->header("location"), "/elsewhere");
  // A followed redirect would have left a second request for /elsewhere in the record.
  EXPECT_EQ(stub->requests().size(), 1u);
}

TEST(HttpClient, StatusTextComesFromOurTableNotTheServer) {
  // Raw replies are needed here because the reason phrase in the status line is the server's own.
  // 599 has no entry in the client's table and gets the placeholder text; for 503 the table's
  // phrase replaces "Please Come Back".
  auto stub = StubServer::start([](const testing::StubRequest& r) {
    if (r.target == "/599") return StubReply::raw("HTTP/1.1 599 Custom Thing\r\nContent-Length: 0\r\n\r\n");
    return StubReply::raw("HTTP/1.1 503 Please Come Back\r\nContent-Length: 2\r\n\r\nno");
  });
  auto odd = send(get(stub->url("/599")), 16 << 20);
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->status_text(), "599 <unknown status code>");
  auto busy = send(get(stub->url("/503")), 16 << 20);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->status_text(), "503 Service Unavailable");
  // An error status is still a received response: send returns a value with the body in it, and
  // success() is what reports the 503.
  EXPECT_FALSE(busy->success());
  EXPECT_EQ(busy->body, "no");
}

TEST(HttpClient, ClosedPortGivesTheSendFailureText) {
  // This relies on nothing listening on port 9 of the machine, so that the connect is refused.
  auto response = send(get("http://127.0.0.1:9/x"), 16 << 20);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (http://127.0.0.1:9/x)");
  // The address is shown normalised, as a parsed URL prints.
  auto bare = send(get("http://127.0.0.1:9"), 16 << 20);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "error sending request for url (http://127.0.0.1:9/)");
}

TEST(HttpClient, TotalTimeLimitFiresAgainstASilentServer) {
  auto stub = StubServer::start(StubReply::silent());
  HttpRequest request = get(stub->url("/slow"));
  request.total_timeout = 300ms;
  const auto start = Clock::now();
  auto response = send(request, 16 << 20);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + stub->url("/slow") + ")");
  // The floor rules out a failure that came well before the 300 ms limit could fire, and the
  // ceiling rules out a hang.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, TotalTimeLimitDuringTheBodyIsABodyFailure) {
  auto stub = StubServer::start([](const testing::StubRequest&) {
    StubReply reply;
    // The head promises 100 body bytes but only the 8 of "data: a\n" follow, so the client is
    // waiting for 92 more when the limit fires. The finished line is still delivered, and the
    // error is the body text because the head had already arrived.
    reply.then_send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: a\n").then_silent();
    return reply;
  });
  HttpRequest request = get(stub->url("/"));
  request.total_timeout = 400ms;
  const auto outcome = stream_lines(request);
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"data: a"});
  EXPECT_EQ(outcome.error, "error decoding response body");
}

TEST(HttpClient, ConnectTimeLimitFiresWhenTheBacklogIsFull) {
  // A listener that never accepts, with the smallest queue: once the queue is
  // full the kernel drops further SYNs, so a new connect hangs.
  auto listener = TcpListener::bind_loopback(0, 0);
  ASSERT_TRUE(listener) << listener.error();
  std::vector<int> fillers;
  bool hanging = false;
  // Adds connections until one hangs, since the number the kernel queues for a given backlog is
  // not fixed here; 16 is the most it tries.
  for (int i = 0; i < 16 && !hanging; ++i) {
    // A blocking socket would hang in connect itself once the queue is full, before poll could
    // time it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{fd, POLLOUT, 0};
    // poll returns 0 only when the time runs out. A connect that completed or was refused reports
    // an event and gives 1, so neither is mistaken for a hanging one.
    hanging = ::poll(&entry, 1, 300) == 0;
    // The descriptors stay open so that the queue is still full when the client makes its own
    // connect.
    fillers.push_back(fd);
  }
  ASSERT_TRUE(hanging) << "the listener's queue never filled";
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(listener->port()) + "/x");
  request.connect_timeout = 500ms;
  const auto start = Clock::now();
  auto response = send(request, 16 << 20);
  const auto took = Clock::now() - start;
  // Closed before the checks that follow, because a failed ASSERT returns from the test at once.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + request.url + ")");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, CancellingMidStreamEndsTheTransferPromptly) {
  auto stub = StubServer::start([](const testing::StubRequest&) {
    StubReply reply;
    reply.then_send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: first\n")
        .then_silent();
    return reply;
  });
  // Best of three: the bound is about the mechanism (an immediate wake-up),
  // not about a loaded machine's scheduler.
  std::chrono::steady_clock::duration best = 1h;
  // Ends as soon as one attempt stays under 100 ms.
  for (int attempt = 0; attempt < 3 && best >= 100ms; ++attempt) {
    std::stop_source source;
    std::promise<Clock::time_point> cancelled_at;
    auto cancelled_future = cancelled_at.get_future();
    std::promise<void> first_line;
    std::thread canceller([&] {
      // Waiting for the first line makes the stop arrive while the body is being read, not while
      // the stream is being opened.
      first_line.get_future().wait();
      // The time is taken before the stop is requested, so the measured span includes the whole
      // wake-up.
      cancelled_at.set_value(Clock::now());
      source.request_stop();
    });
    auto stream = HttpStream::open(get(stub->url("/events")), source.get_token());
    ASSERT_TRUE(stream) << stream.error();
    std::vector<std::string> lines;
    auto result = for_each_line(*stream, [&](std::string_view line) {
      lines.emplace_back(line);
      // A promise can be set once and throws the second time, hence the check for the first line.
      if (lines.size() == 1) first_line.set_value();
      return true;
    });
    // Read before the join, so the end of the canceller thread is not counted.
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_FALSE(result);
    // A cancelled read has a text of its own, distinct from the one for a broken body.
    EXPECT_EQ(result.error(), kCancelledText);
    EXPECT_EQ(lines, std::vector<std::string>{"data: first"});
    best = std::min(best, ended - cancelled_future.get());
  }
  EXPECT_LT(best, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(best).count() << " ms";
}

TEST(HttpClient, MultiByteCharactersSplitAcrossNetworkReads) {
  // The cuts fall after one of the two bytes of é, two of the three of the first Japanese
  // character and two of the four of the emoji. The 15 ms pauses make it likely that the pieces
  // arrive in separate reads.
  auto stub = StubServer::start(StubReply::streamed(
      200, {{"Content-Type", "text/event-stream"}},
      {"data: caf\xC3", "\xA9 \xE6\x97", "\xA5\xE6\x9C\xAC \xF0\x9F", "\x98\x80\r\n", "data: b\xFF" "ad\n",
       "data: no line feed at the end"},
      15ms));
  const auto outcome = stream_lines(get(stub->url("/")));
  // The last piece has no line feed, so it is dropped, yet the body itself ended normally and no
  // error is set. The carriage return stays in the line, and the stray byte FF becomes U+FFFD.
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"data: caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\r",
                                                     "data: b\xEF\xBF\xBD" "ad"}));
}

TEST(HttpClient, BodyCutAfterEveryByte) {
  const std::string body = "data: {\"n\":1}\n\ndata: {\"t\":\"\xE6\x97\xA5\"}\n\ndata: [DONE]\n";
  const StubReply whole = StubReply::full(200, {{"Content-Type", "text/event-stream"}}, body);
  const std::string wire = whole.bytes();
  // The body is the last part of the reply, so the difference in size is where it begins.
  const std::size_t head_size = wire.size() - body.size();
  // The number in the target is the count of bytes to send: "/57" sends the first 57. The handler
  // refers to the local reply, which is declared before the stub and so outlives it.
  auto stub = StubServer::start([&](const testing::StubRequest& r) {
    return whole.cut_after(std::stoul(r.target.substr(1)));
  });
  // The final round sends the whole reply and is the only one that may end without an error. A cut
  // exactly at the head's end gives no lines and a body failure.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    const auto outcome = stream_lines(get(stub->url("/" + std::to_string(cut))));
    if (cut < head_size) {
      // The head never completed: nothing could be received.
      EXPECT_EQ(outcome.error, "error sending request for url (" + stub->url("/" + std::to_string(cut)) + ")")
          << cut;
      continue;
    }
    // Exactly the lines completed within the bytes received; a partial line is lost.
    const std::string received = body.substr(0, cut - head_size);
    std::vector<std::string> expected;
    // Collects text up to each line feed and leaves out what follows the last one: "a\nbc" gives
    // "a" alone.
    for (std::size_t from = 0, lf; (lf = received.find('\n', from)) != std::string::npos; from = lf + 1) {
      expected.push_back(received.substr(from, lf - from));
    }
    EXPECT_EQ(outcome.lines, expected) << cut;
    EXPECT_EQ(outcome.error, cut == wire.size() ? "" : "error decoding response body") << cut;
  }
}

TEST(HttpClient, TruncatedAndInvalidJsonBodies) {
  auto stub = StubServer::start([](const testing::StubRequest& r) {
    // The count includes the head, so 60 has to fall inside the body; a cut within the head would
    // give the send failure text instead.
    if (r.target == "/cut") return StubReply::full(200, {}, R"({"models":[{"name":"a"}]})").cut_after(60);
    if (r.target == "/html") return StubReply::full(404, {{"Content-Type", "text/html"}}, "<h1>no</h1>");
    return StubReply::full(200, {{"Content-Type", "application/json"}}, R"({"models":[]})");
  });
  auto cut = send(get(stub->url("/cut")), 16 << 20);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "error decoding response body");
  auto html = send(get(stub->url("/html")), 16 << 20);
  // A 404 with an HTML page is a complete response to send. It fails only when parsed as JSON,
  // with the same text as a broken body.
  ASSERT_TRUE(html);
  ASSERT_FALSE(html->json());
  EXPECT_EQ(html->json().error(), "error decoding response body");
  auto good = send(get(stub->url("/good")), 16 << 20);
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->json());
  EXPECT_TRUE((*good->json())["models"].is_array());
}

TEST(HttpClient, WholeBodyReadsStopAtTheirBound) {
  // A body at its bound is read whole; one byte more, or an endless one, and
  // the read fails with the bound named. A head keeps its first bytes of any
  // body and never reads on. 1000-byte pieces, read in network-sized chunks.
  const std::string piece(1000, 'x');
  struct Case {
    std::string name;
    std::uint64_t pieces;  // 0: endless
    std::size_t limit;
    std::optional<std::size_t> whole;  // the bytes read, or a failed read
  };
  // The bound is inclusive: 64 pieces make 64000 bytes and pass a limit of 64000, while 65 make
  // 65000 and fail.
  const Case cases[] = {
      {"one piece, the bound itself", 1, 1000, 1000},
      {"at the bound", 64, 64000, 64000},
      {"one piece past the bound", 65, 64000, std::nullopt},
      {"far past the bound", 100000, 64 * 1024, std::nullopt},
      {"endless", 0, 64 * 1024, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = StubServer::start(StubReply::repeated(200, {}, piece, c.pieces));
    auto stream = HttpStream::open(get(stub->base_url()));
    ASSERT_TRUE(stream) << stream.error();
    auto all = stream->read_all(c.limit);
    if (c.whole) {
      ASSERT_TRUE(all) << all.error();
      EXPECT_EQ(all->size(), *c.whole);
    } else {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error(), body_too_large_text(c.limit));
    }

    // The first stream has been read from, so the head read needs a fresh one.
    auto again = HttpStream::open(get(stub->base_url()));
    ASSERT_TRUE(again) << again.error();
    auto head = again->read_head(1500);
    ASSERT_TRUE(head) << head.error();
    // A reply of one piece has only 1000 bytes to give and longer ones give 1500. Endless is
    // written as 0 pieces, which would multiply to 0, so it is replaced by 1500.
    EXPECT_EQ(*head, std::string(std::min<std::uint64_t>(1500, c.pieces == 0 ? 1500 : c.pieces * 1000), 'x'));
  }
  // A limit is shown in the largest unit that divides it evenly: 64000 / 1024 is 62.5, so it stays
  // in bytes.
  EXPECT_EQ(body_too_large_text(16 * 1024 * 1024), "The reply is larger than 16 MiB, so reading stopped.");
  EXPECT_EQ(body_too_large_text(64 * 1024), "The reply is larger than 64 KiB, so reading stopped.");
  EXPECT_EQ(body_too_large_text(64000), "The reply is larger than 64000 bytes, so reading stopped.");
}

TEST(HttpClient, ChunkedStreamDisconnectedMidway) {
  auto stub = StubServer::start([](const testing::StubRequest& r) {
    // Both replies carry one full line and half of another. The last argument is true for
    // /complete alone; with false the chunked body breaks off without its proper end.
    return StubReply::chunked(200, {}, {"{\"message\":{\"content\":\"Hi\"}}\n", "{\"message\":{\"con"},
                              r.target == "/complete");
  });
  const auto broken = stream_lines(get(stub->url("/broken")));
  EXPECT_EQ(broken.lines, std::vector<std::string>{"{\"message\":{\"content\":\"Hi\"}}"});
  EXPECT_EQ(broken.error, "error decoding response body");
  const auto complete = stream_lines(get(stub->url("/complete")));
  // The half record is lost either way, so the error is the only difference between the two.
  EXPECT_EQ(complete.lines, broken.lines);
  EXPECT_EQ(complete.error, "");
}

TEST(HttpClient, StoppingFromTheLineCallbackLeavesTheRestUnread) {
  auto stub = StubServer::start(StubReply::full(200, {}, "data: a\ndata: [DONE]\ndata: b\n"));
  auto stream = HttpStream::open(get(stub->url("/")));
  ASSERT_TRUE(stream);
  std::vector<std::string> seen;
  auto result = for_each_line(*stream, [&](std::string_view line) {
    seen.emplace_back(line);
    // Returning false ends the reading after this line has been recorded. That counts as success,
    // and "data: b" is not handed out even though it was sent in the same reply.
    return line != "data: [DONE]";
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(seen, (std::vector<std::string>{"data: a", "data: [DONE]"}));
}

TEST(HttpClient, BodyTextFollowsTheCharset) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  // Byte E9 is é in ISO-8859-1 and byte 80 is the euro sign in windows-1252. A byte order mark
  // decides before the label does, and an unknown label falls back to UTF-8 with bad bytes
  // replaced. The UTF-16 rows give their length because a plain literal would stop at the first
  // zero byte.
  const Case cases[] = {
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=\"windows-1252\"", "\xE2\x82\xAC"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},  // the mark wins
      {std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {std::string("\0h\0i", 4), "text/plain; charset=utf-16be", "hi"},
      {"a\xFF", "text/plain; charset=no-such-thing", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

TEST(HttpClient, TimedReadsTellDataSilenceEndAndBreak) {
  // A piece, then silence longer than the limit, then another piece and the end.
  auto stub = StubServer::start([](const testing::StubRequest& r) {
    if (r.target == "/broken") return StubReply::chunked(200, {}, {"a\n"}, false);
    return StubReply::streamed(200, {}, {"a\n", "b\n"}, std::chrono::milliseconds(600));
  });
  auto stream = HttpStream::open(get(stub->url("/slow")));
  ASSERT_TRUE(stream);
  using Kind = BodyRead::Kind;
  std::vector<Kind> kinds;
  std::string bytes;
  // Twenty reads of at most 100 ms outlast the 600 ms gap, and the count keeps a stream that never
  // ends from hanging the test.
  for (int i = 0; i < 20; ++i) {
    auto read = stream->read_within(std::chrono::milliseconds(100));
    // A read that times out is a success of kind idle, not an error, and the stream can be read
    // again afterwards.
    ASSERT_TRUE(read) << read.error();
    kinds.push_back(read->kind);
    bytes += read->bytes;
    if (read->kind == Kind::end) break;
  }
  EXPECT_EQ(bytes, "a\nb\n");
  EXPECT_EQ(kinds.front(), Kind::data);
  EXPECT_EQ(kinds.back(), Kind::end);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), Kind::idle), kinds.end());

  auto broken = HttpStream::open(get(stub->url("/broken")));
  ASSERT_TRUE(broken);
  std::optional<std::string> error;
  for (int i = 0; i < 50 && !error; ++i) {
    auto read = broken->read_within(std::chrono::milliseconds(100));
    // The data that arrived before the break comes first, so the loop reads on until the error
    // shows; a normal end would be wrong here.
    if (!read) error = read.error();
    else ASSERT_NE(read->kind, Kind::end);
  }
  EXPECT_EQ(error, "error decoding response body");
}

}  // namespace
}  // namespace nimbrel
