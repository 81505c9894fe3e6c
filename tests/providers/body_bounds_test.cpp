// Bodies read whole have a bound: a failure's body, however long or endless,
// is read only as far as the head kept for its error text, and a model list
// past its bound is refused unread. Against a loopback stub that sends
// 200 MiB, or never stops, without holding the body itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "answer_support.h"
#include "net/http_client.h"
#include "peak_memory.h"
#include "providers/agent_turn_request.h"
#include "providers/answer_stream.h"
#include "providers/model_lists.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using testing::StubReply;
using testing::StubServer;

using testing::peak_kib;
using testing::reset_peak;

// 64 KiB of text, sent over and over.
const std::string kPiece = [] {
  std::string piece;
  while (piece.size() < 64 * 1024) piece += "all work and no play ";
  piece.resize(64 * 1024);
  return piece;
}();

constexpr std::uint64_t k200MiB = 200 * 16;  // pieces
constexpr std::uint64_t kEndless = 0;

ProviderAddresses addresses_of(const StubServer& stub) {
  ProviderAddresses a;
  a.groq = stub.base_url();
  a.openai = stub.base_url();
  a.anthropic = stub.base_url();
  a.service_api = stub.url("/api");
  return a;
}

// One road's call against the stub; stopped after a generous limit, so a read
// without a bound fails the test instead of hanging it.
using Road = std::function<Result<void>(const StubServer&, std::stop_token)>;

Result<void> answer_road(const StubServer& stub, std::stop_token stop) {
  testing::Recording rec;
  AppConfig config;
  config.provider = "openai";
  config.openai_api_key = "sk";
  AnswerRouting routing;
  routing.addresses = addresses_of(stub);
  AnswerQuestion question;
  question.prompt = "q";
  question.model = "m";
  return stream_answer(rec.sink(stop), question, config, routing);
}

Result<void> agent_road(const StubServer& stub, std::stop_token stop) {
  AppConfig config;
  config.provider = "groq";
  config.groq_api_key = "gk";
  config.default_model = "m";
  AgentClient client;
  client.stop = stop;
  const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "hi"}}};
  auto stream = send_agent_request(messages, {}, false, client, config, AgentRequestDeps{addresses_of(stub), {}});
  if (!stream) return fail(std::move(stream.error()));
  return {};
}

Result<void> model_list_road(const StubServer& stub, std::stop_token stop) {
  auto names = fetch_model_list("groq", "gk", "", addresses_of(stub), stop);
  if (!names) return fail(std::move(names.error()));
  return {};
}

Result<void> within_a_limit(const Road& road, const StubServer& stub) {
  std::stop_source stop;
  std::jthread watchdog([&stop](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, done, std::chrono::seconds(120), [] { return false; });
    if (!done.stop_requested()) stop.request_stop();
  });
  return road(stub, stop.get_token());
}

TEST(BodyBounds, AFailureBodyIsReadOnlyAsFarAsItsHead) {
  struct Case {
    std::string name;
    Road road;
    std::string prefix;  // the error text before the body's head
  };
  const Case roads[] = {
      {"answer", answer_road, "HTTP 500 Internal Server Error: "},
      {"agent", agent_road, "HTTP 500 Internal Server Error: "},
      {"model list", model_list_road, ""},
  };
  for (const auto& road : roads) {
    for (const std::uint64_t times : {k200MiB, kEndless}) {
      SCOPED_TRACE(road.name + (times == kEndless ? ", endless body" : ", 200 MiB body"));
      auto stub = StubServer::start(StubReply::repeated(500, {{"Content-Type", "text/plain"}}, kPiece, times));
      reset_peak();
      const std::int64_t base = peak_kib();
      auto result = within_a_limit(road.road, *stub);
      ASSERT_FALSE(result);
      ASSERT_NE(result.error(), std::string(kCancelledText)) << "the body was read past its head";
      EXPECT_EQ(result.error(), road.prefix + kPiece);
      if (testing::kPeakMemoryIsMeasurable) {
        EXPECT_LT(peak_kib(), base + 32 * 1024) << "peak against " << base << " KiB";
      }
    }
  }
}

TEST(BodyBounds, AModelListPastItsBoundIsRefusedUnread) {
  for (const std::uint64_t times : {k200MiB, kEndless}) {
    SCOPED_TRACE(times == kEndless ? "endless" : "200 MiB");
    auto stub = StubServer::start(StubReply::repeated(200, {{"Content-Type", "application/json"}}, kPiece, times));
    reset_peak();
    const std::int64_t base = peak_kib();
    auto result = within_a_limit(model_list_road, *stub);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), body_too_large_text(kModelListBodyLimit));
    EXPECT_EQ(result.error(), "The reply is larger than 16 MiB, so reading stopped.");
    if (testing::kPeakMemoryIsMeasurable) {
      EXPECT_LT(peak_kib(), base + 48 * 1024) << "peak against " << base << " KiB";
    }
  }
}

}  // namespace
}  // namespace nimbrel
