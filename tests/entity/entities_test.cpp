/*
 * Runs table-driven and threaded checks on entity detection: free text goes into detect_entities,
 * and the optional result is compared by type, value, offered actions and finally serialized JSON.
 * The table fixes both which kind wins when a text holds several and where the match is cut. The
 * last test calls the detector and the content classifier from many threads that start together,
 * and counts wrong answers per thread. The tests share no state of their own, so each can run
 * alone.
 */
#include "entity/entities.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "entity/content_kind.h"

namespace nimbrel {
namespace {

struct EntityCase {
  std::string_view text;
  std::string_view type;   // empty: no entity
  std::string_view value;
};

// The expected value is the exact slice of the input, with its case and inner spaces kept. For
// instance "d:\a b" yields "d:\a" because the space ends the path, while "x2024-01-05" yields
// nothing because a letter touches the date.
TEST(Entities, FirstMatchingPatternDecides) {
  const EntityCase cases[] = {
      {"", "", ""},
      {" \t\n\u00a0", "", ""},
      {"nothing to see here", "", ""},
      // Web addresses, any scheme case, cut at the excluded characters.
      {"Visit HTTPS://Example.com/a?b=1 today", "url", "HTTPS://Example.com/a?b=1"},
      {"<https://a.io/x>", "url", "https://a.io/x"},
      {"\"http://a.io/q\"", "url", "http://a.io/q"},
      {"http://a.io/{x}", "url", "http://a.io/"},
      {"http://a.io/a|b", "url", "http://a.io/a"},
      {"http://a.io/a\\b", "url", "http://a.io/a"},
      {"http://a.io/a^b", "url", "http://a.io/a"},
      {"http://a.io/[1]", "url", "http://a.io/"},
      {"http://a.io/a\u00a0b", "url", "http://a.io/a"},
      {"http://a.io/(x),", "url", "http://a.io/(x),"},
      // The url wins over an e-mail address wherever each stands.
      {"bob@example.com or https://x.io", "url", "https://x.io"},
      {"https://x.io or bob@example.com", "url", "https://x.io"},
      // E-mail before date; date before path.
      {"on 2024-01-05 write to bob.x+y@mail.example.org", "email", "bob.x+y@mail.example.org"},
      {"due 12/31/2024", "date", "12/31/2024"},
      {"Meeting on 2024-01-05.", "date", "2024-01-05"},
      {"born January 5, 2024 at noon", "date", "January 5, 2024"},
      {"Sept 12 2023", "date", "Sept 12 2023"},
      {"on ２０２４-０１-０５", "date", "２０２４-０１-０５"},
      {"x2024-01-05", "", ""},
      {"march 5, 2024", "", ""},
      // Paths: drive letter with backslashes kept whole, or two or more slashes.
      {"open C:\\Users\\bob\\report.txt now", "file_path", "C:\\Users\\bob\\report.txt"},
      {"d:\\a b", "file_path", "d:\\a"},
      {"see /usr/local/bin/tool.", "file_path", "/usr/local/bin/tool."},
      {"/home/bob/", "file_path", "/home/bob/"},
      {"/etc", "", ""},
      // Prices: sign then digits, or digits then a currency code.
      {"costs $ 12.50 total", "price", "$ 12.50"},
      {"€1,000", "price", "€1,000"},
      {"¥500", "price", "¥500"},
      {"£\u00a03", "price", "£\u00a03"},
      {"12 EUR", "price", "12 EUR"},
      {"12EUR", "price", "12EUR"},
      {"12 eur", "", ""},
      {"₹500", "", ""},
      // Ill-formed bytes never match but do not hide matches elsewhere.
      {"\xff https://x.io \xfe", "url", "https://x.io"},
      {"\xff", "", ""},
  };
  for (const auto& c : cases) {
    const auto entity = detect_entities(c.text);
    if (c.type.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when an entity
      // exists, so entity->type never reads an empty optional.
      EXPECT_FALSE(entity.has_value()) << '"' << c.text << "\" gave " << entity->type;
      continue;
    }
    // ASSERT leaves the whole test on a missing entity, because the two checks below dereference
    // it; the cases after it are then not run.
    ASSERT_TRUE(entity.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(entity->type, c.type) << c.text;
    EXPECT_EQ(entity->value, c.value) << c.text;
  }
}

// Whole vectors are compared, so the order and number of actions count as well as their labels,
// tool names and arguments. A url and a path each get an action of their own ahead of the copy
// action.
TEST(Entities, ActionsFollowTheType) {
  using nlohmann::json;
  const auto url = detect_entities("https://x.io");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->actions, (std::vector<EntityAction>{
                              {"Open", "open_url", json{{"url", "https://x.io"}}},
                              {"Copy", "copy_to_clipboard", json{{"text", "https://x.io"}}}}));
  const auto path = detect_entities("C:\\Users\\bob\\report.txt");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->actions,
            (std::vector<EntityAction>{
                {"Read", "read_file", json{{"path", "C:\\Users\\bob\\report.txt"}}},
                {"Copy path", "copy_to_clipboard", json{{"text", "C:\\Users\\bob\\report.txt"}}}}));
  // An e-mail address, a date and a price have no action of their own, so copying is the sole
  // entry.
  for (std::string_view text : {"a@b.co", "2024-01-05", "$5"}) {
    const auto entity = detect_entities(text);
    ASSERT_TRUE(entity) << text;
    EXPECT_EQ(entity->actions, (std::vector<EntityAction>{
                                   {"Copy", "copy_to_clipboard", json{{"text", std::string(text)}}}}));
  }
}

// Pins the exact bytes: nlohmann::json keeps object keys sorted, hence args, label, tool inside an
// action and actions, type, value outside. The é stays as raw UTF-8, and the quotes around the
// address in the input are not part of the value.
TEST(Entities, JsonBytesOfOneEntity) {
  const auto entity = detect_entities("see \"https://x.io/\u00e9\" here");
  ASSERT_TRUE(entity);
  EXPECT_EQ(serialize_detected_entity(*entity).dump(),
            "{\"actions\":[{\"args\":{\"url\":\"https://x.io/\u00e9\"},\"label\":\"Open\","
            "\"tool\":\"open_url\"},{\"args\":{\"text\":\"https://x.io/\u00e9\"},\"label\":"
            "\"Copy\",\"tool\":\"copy_to_clipboard\"}],\"type\":\"url\",\"value\":"
            "\"https://x.io/\u00e9\"}");
}

// Each case runs in its own process under CTest, so the threads here race for
// the first compilation of the patterns.
TEST(Entities, ThreadsRacingForFirstUseAgree) {
  constexpr int kThreads = 8;
  // The count must equal the number of threads: with more, arrive_and_wait would block forever,
  // and with fewer, early threads would start before the rest had arrived.
  std::latch start(kThreads);
  // One slot per thread, written by that thread alone and read after the joins, so no lock or
  // atomic is needed.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is captured by reference and outlives the joins.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        // The text holds an address and a date, so a right answer also needs the e-mail to win
        // over the date.
        const auto entity = detect_entities("mail bob@example.com by 2024-01-05");
        if (!entity || entity->value != "bob@example.com") ++wrong[t];
        if (classify_content("def f(): pass") != ContentType::Code) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace nimbrel
