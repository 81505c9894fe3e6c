// audit.log lines (Python's json as the oracle), the time text, and appends
// from many threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "history/audit_log.h"
#include "history_support.h"
#include "runtime/clock.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

// Only text ended by a newline counts as a line: "a\nb" gives just "a". An unfinished last line
// therefore shows up as a missing one in the size checks, and empty lines are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing. 123456700ns is
// not a whole number of microseconds, so it takes all nine digits, and 1ns is padded with zeros on
// the left.
TEST(NowRfc3339, FractionOnlyWhenNeededAndAlwaysPlusZero) {
  const sys_seconds base = sys_days{2025y / March / 1} + 9h + 15min + 30s;
  struct Case {
    nanoseconds offset;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0ns, "2025-03-01T09:15:30+00:00"},
      {500ms, "2025-03-01T09:15:30.500+00:00"},
      {250ms, "2025-03-01T09:15:30.250+00:00"},
      {123456us, "2025-03-01T09:15:30.123456+00:00"},
      {123456700ns, "2025-03-01T09:15:30.123456700+00:00"},
      {1ns, "2025-03-01T09:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) {
    ManualClock clock(base + c.offset);
    EXPECT_EQ(now_rfc3339(clock), c.want);
  }
}

// Member order matters: dir is built from tmp and file from dir, so tmp must be declared first. It
// is also destroyed last and removes the folder with everything written in it.
class AuditLogTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path() / "a" / "nimbrel";  // missing, parents included
  fs::path file = dir / "audit.log";
  ManualClock clock{sys_days{2025y / March / 1} + 9h + 15min + 30s + 250ms};
};

TEST_F(AuditLogTest, LinesMatchPythonSortedCompactForm) {
  const std::string awkward = "q\" b\\ / \t\n\r\b\f \x01\x1f \x7f é 漢 😀 \u2028";
  // The args are given as y then x, while the expected text has x first: keys are sorted at both
  // levels, whatever order the caller used.
  append_audit_entry(dir, clock, {"read_file", json{{"y", 1}, {"x", json::array({awkward, nullptr})}}, "ok", 0, "user"});
  EXPECT_EQ(test::slurp(file),
            "{\"approved_by\":\"user\",\"args\":{\"x\":[" + json(awkward).dump() +
                ",null],\"y\":1},\"duration_ms\":0,\"result\":\"ok\",\"tool\":\"read_file\","
                "\"ts\":\"2025-03-01T09:15:30.250+00:00\"}\n");
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(dir), 0700u);

  // 30.250 s plus 750 ms is exactly 31 s, so the lines written from here on carry no fraction.
  clock.advance(750ms);
  const std::vector<json> args = {nullptr, json::object(), json::array(), "text", -3, 1.5, 1e16, 1e-05, true,
                                  json{{"é", 1}, {"z", 2}, {"A", {{"d", 0}, {"c", 0}}}}};
  // The duration is the largest 64-bit unsigned value, which would come out wrong if it passed
  // through a signed or floating type.
  for (const auto& a : args) append_audit_entry(dir, clock, {awkward, a, awkward, 18446744073709551615ull, awkward});
  EXPECT_EQ(test::oracle("audit", file), 0);

  auto lines = lines_of(test::slurp(file));
  ASSERT_EQ(lines.size(), 1 + args.size());
  EXPECT_NE(lines[1].find("\"args\":null,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"ts\":\"2025-03-01T09:15:31+00:00\""), std::string::npos);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(json::parse(lines[i + 1])["args"], args[i]);
}

// Both appends must return without throwing and leave what is in the way untouched.
TEST_F(AuditLogTest, UnwritableLogIsSilentlySkipped) {
  fs::create_directories(file);  // a folder where the log should be: it cannot be opened
  append_audit_entry(dir, clock, {"t", nullptr, "r", 1, "u"});
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));

  // A data folder that cannot be created (a file in the way).
  fs::path blocked = tmp.path() / "file";
  test::spit(blocked, "x");
  append_audit_entry(blocked / "nimbrel", clock, {"t", nullptr, "r", 1, "u"});
  EXPECT_EQ(test::slurp(blocked), "x");
}

TEST_F(AuditLogTest, ParallelAppendsNeverBreakALine) {
  constexpr int kThreads = 16;
  constexpr int kEach = 100;
  const std::string payload(3000, 'p');  // long lines make a torn write visible
  {
    // The jthreads join when this block ends, so the file is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          append_audit_entry(dir, real_clock(), {fmt::format("t{}", t), json{{"i", i}, {"p", payload}}, "r", 1, "u"});
      });
    }
  }
  auto lines = lines_of(test::slurp(file));
  // Expects 16 * 100 = 1600 lines; a lost entry or two lines run together would lower the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // Parsing without exceptions turns a broken line into a discarded value, so the failure can
    // print the start of that line.
    auto obj = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(obj.is_discarded()) << line.substr(0, 200);
    // The tool name carries the thread number: "t12" without its first character gives 12. Lines
    // of different threads may interleave freely, but next[t] demands 0, 1, 2 and so on within
    // each thread.
    const int t = std::stoi(obj["tool"].get<std::string>().substr(1));
    EXPECT_EQ(obj["args"]["i"].get<int>(), next[t]++);  // each thread's lines in call order
  }
  EXPECT_EQ(test::oracle("audit", file), 0);
}

}  // namespace
}  // namespace nimbrel
