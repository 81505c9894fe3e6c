// history.json on real files: the exact text (Python's json as the oracle),
// the strict reading rules, the size limit, deletes, clears, files that do
// not read, and adds from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "history/history.h"
#include "history/history_commands.h"
#include "history_support.h"
#include "special_files.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every kind of character JSON writers disagree about.
const std::string kAwkward =
    "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f ctl \x01\x1f del \x7f "
    "é 漢字 😀 \u2028 end";

SessionEntry entry(std::string id, std::vector<AuditEntry> calls = {}) {
  return SessionEntry{id, "2025-03-01T09:15:30.250+00:00", "text", "preview of " + id, "question " + id,
                      "answer " + id, std::move(calls)};
}

class HistoryTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path() / "nimbrel";
  fs::path file = dir / "history.json";

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : load_history(dir)) out.push_back(e.id);
    return out;
  }
  void store(int count) {
    for (int i = 0; i < count; ++i) add_history_entry(dir, entry(fmt::format("old{}", i)), 1000);
  }
};

TEST_F(HistoryTest, FileTextMatchesPythonAndFieldOrder) {
  std::vector<AuditEntry> calls = {
      {"click", json{{"y", 2}, {"x", 1}, {"nested", {{"b", {1, 2.5, nullptr}}, {"a", kAwkward}}}}, kAwkward, 0,
       "user"},
      {"none", nullptr, "", 18446744073709551615ull, "auto"},
      {"shapes", json{json::object(), json::array(), "s", -5, 1e16, 1e-05, 0.1, 100.0, true, false}, "ok", 7, ""},
  };
  SessionEntry rich = entry("rich", calls);
  rich.query = kAwkward;
  rich.response = kAwkward;
  rich.context_preview = "";
  add_history_entry(dir, entry("plain"), 50);
  add_history_entry(dir, rich, 50);

  EXPECT_EQ(test::oracle("history", file), 0);
  auto loaded = load_history(dir);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], rich);

  // The layout spelled out once, for an entry without tool calls.
  delete_history_entry(dir, "rich");
  EXPECT_EQ(test::slurp(file),
            "[\n  {\n    \"id\": \"plain\",\n    \"timestamp\": \"2025-03-01T09:15:30.250+00:00\",\n"
            "    \"content_type\": \"text\",\n    \"context_preview\": \"preview of plain\",\n"
            "    \"query\": \"question plain\",\n    \"response\": \"answer plain\",\n    \"tool_calls\": []\n  }\n]");
  EXPECT_EQ(get_history(dir),
            R"([{"id":"plain","timestamp":"2025-03-01T09:15:30.250+00:00","content_type":"text",)"
            R"("context_preview":"preview of plain","query":"question plain","response":"answer plain","tool_calls":[]}])");
}

TEST_F(HistoryTest, FolderAndFileArePrivate) {
  add_history_entry(dir, entry("a"), 50);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(file), 0600u);
}

TEST_F(HistoryTest, AddKeepsNewestFirstWithinMax) {
  struct Case {
    int stored;
    std::uint64_t max;
    std::vector<std::string> want;  // "new", then the old ids kept
  };
  const std::vector<Case> cases = {
      {0, 5, {"new"}},
      {10, 3, {"new", "old9", "old8"}},  // the setting was lowered
      {2, 3, {"new", "old1", "old0"}},   // max equal to the new count drops nothing
      {3, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("stored {} max {}", c.stored, c.max));
    fs::remove_all(dir);
    store(c.stored);
    add_history_entry(dir, entry("new"), c.max);
    EXPECT_EQ(ids(), c.want);
  }
  EXPECT_EQ(test::slurp(file), "[]");

  // 50 stored, max 50: the oldest goes.
  fs::remove_all(dir);
  store(50);
  add_history_entry(dir, entry("new"), 50);
  auto got = ids();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "new");
  EXPECT_EQ(got[1], "old49");
  EXPECT_EQ(got.back(), "old1");
}

// A tool call's args are kept as their canonical text: a file with odd args
// loads to the value the full reader gives, is saved in the very bytes the
// tree writer gives for that value, reads back from its own saving to the
// same bytes, and reaches the get_history answer as the same value.
// A tool call's args from a file keep their value and are written back in
// the writer's form, but for floats whose writer's form is longer than their
// spelling in the file: those keep the spelling, so that a loaded history is
// never larger than its file.
TEST_F(HistoryTest, ToolCallArgsKeepTheirValueAndNeverGrow) {
  struct Case {
    std::string args;
    std::string kept;  // the compact text they are held and written as; empty: the writer's text
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {"-5", ""},
      {R"("text")", ""},
      {"{}", ""},
      {"[]", ""},
      {R"([[],{},[{}],{"a":[]},"",{"":{}}])", ""},
      {"[1.0,1e0,1.50,1e+16,0.0001,1e-400,18446744073709551615,18446744073709551616000]", ""},
      {"[-0,1.0,1E2,1e16,1e15,1e-5,1e-400,18446744073709551615,18446744073709551616,-9223372036854775809]",
       "[-0,1.0,1E2,1e16,1e15,1e-5,0.0,18446744073709551615,18446744073709551616,-9223372036854775809]"},
      {R"({"x":1e15,"b":[1e-7,-0],"a":9e-4})", R"({"a":9e-4,"b":[1e-7,-0],"x":1e15})"},
      {R"({"b":{"d":1,"c":[2,{"z":0,"y":0}]},"a":"\u00e9\ud83d\ude00\u0001\u007f\/\"","b":3})", ""},
      {" {\n  \"k\" : [ 1 , { } ] \r\n} ", ""},
  };
  const std::string head = R"([{"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q",)"
                           R"("response":"r","tool_calls":[{"tool":"t","args":)";
  const std::string tail = R"(,"result":"r","duration_ms":5,"approved_by":"u"}]}])";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json tree = to_nlohmann(*parse_json(c.args));
    test::spit(file, head + c.args + tail);
    auto loaded = load_history(dir);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].tool_calls[0].args, JsonText(tree));
    EXPECT_EQ(loaded[0].tool_calls[0].args.compact(), c.kept.empty() ? to_json_text(tree) : c.kept);

    // The expected texts, the args put in place as the compact text they are held as.
    using ordered = nlohmann::ordered_json;
    const ordered call = {{"tool", "t"}, {"args", "ARGS"}, {"result", "r"}, {"duration_ms", 5},
                          {"approved_by", "u"}};
    const ordered record = {{"id", "a"},      {"timestamp", "t"}, {"content_type", "c"},
                            {"context_preview", "p"}, {"query", "q"}, {"response", "r"},
                            {"tool_calls", ordered::array({call})}};
    const auto with_args = [&](std::string text, bool pretty) {
      std::string args;
      if (pretty) append_pretty_json_text(args, loaded[0].tool_calls[0].args.compact(), 4);
      else args = loaded[0].tool_calls[0].args.compact();
      text.replace(text.find("\"ARGS\""), 6, args);
      return text;
    };
    const std::string want = with_args(to_json_text(ordered::array({record}), /*pretty=*/true), true);
    if (c.kept.empty()) {
      ordered writers = record;
      writers["tool_calls"][0]["args"] = ordered(tree);
      EXPECT_EQ(want, to_json_text(ordered::array({writers}), /*pretty=*/true));
    }
    delete_session(dir, "nobody");
    EXPECT_EQ(test::slurp(file), want);
    // Python writes floats its own way; it agrees wherever the writer's form is kept.
    if (c.kept.empty()) {
      EXPECT_EQ(test::oracle("history", file), 0);
    }
    EXPECT_EQ(read_json_text<std::vector<SessionEntry>>(test::slurp(file)).value(), loaded);
    delete_session(dir, "nobody");
    EXPECT_EQ(test::slurp(file), want);

    EXPECT_EQ(json::parse(get_history(dir))[0]["tool_calls"][0]["args"], tree);
    EXPECT_EQ(get_history(dir), with_args(to_json_text(ordered::array({record})), false));
  }
  // A number the reader refuses leaves the file unread, as the full reader does.
  test::spit(file, head + "[1e400]" + tail);
  EXPECT_TRUE(load_history(dir).empty());
}

TEST_F(HistoryTest, ReadingRules) {
  const std::string call = R"({"tool":"t","args":null,"result":"r","duration_ms":0,"approved_by":"u"})";
  auto object = [](const std::string& calls, const std::string& extra = "") {
    return R"({"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q","response":"r",)"
           R"("tool_calls":[)" + calls + "]" + extra + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"empty list", "  []\n", 0},
      {"object form", "[" + object(call) + "]", 1},
      {"extra key is ignored", "[" + object(call, R"(,"pinned":{"x":[1]})") + "]", 1},
      {"array form", R"([["a","t","c","p","q","r",[["t",{"k":1},"r",5,"u"]]]])", 1},
      {"white space around", "\n\t [" + object("") + "] \r\n", 1},
      {"null query", "[" + object("", R"(,"query":null)") + "]", 0},
      {"missing key", R"([{"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q","tool_calls":[]}])", 0},
      {"duplicate key", "[" + object("", R"(,"id":"b")") + "]", 0},
      {"short array form", R"([["a","t","c","p","q","r"]])", 0},
      {"negative duration", "[" + object(R"({"tool":"t","args":1,"result":"r","duration_ms":-1,"approved_by":"u"})") + "]", 0},
      {"fractional duration", "[" + object(R"({"tool":"t","args":1,"result":"r","duration_ms":1.5,"approved_by":"u"})") + "]", 0},
      {"call without args", "[" + object(R"({"tool":"t","result":"r","duration_ms":1,"approved_by":"u"})") + "]", 0},
      {"one bad entry spoils all", "[" + object("") + ",{}]", 0},
      {"trailing text", "[" + object("") + "] x", 0},
      {"byte-order mark", "\xEF\xBB\xBF[" + object("") + "]", 0},
      {"not UTF-8", "[" + object("", ",\"x\":\"\xFF\"") + "]", 0},
      {"an object, not a list", object(""), 0},
      // Entries are split off the list one at a time: brackets, commas and
      // escaped quotes inside strings never end an entry.
      {"brackets and quotes in texts",
       "[" + object("", R"(,"note":"],[{\"}\\")") + " , " + object(call, R"(,"n":"a,b]")") + "]", 2},
      {"comma before the end", "[" + object("") + ",]", 0},
      {"comma first", "[," + object("") + "]", 0},
      {"two entries without a comma", "[" + object("") + object("") + "]", 0},
      {"list never closed", "[" + object(""), 0},
      {"entry never closed", "[" + object("").substr(0, 40), 0},
      {"a bare value in the list", "[" + object("") + ",1]", 0},
      {"a second list after the first", "[][]", 0},
      // Tool calls are judged one at a time as they are read: any one that
      // does not read spoils the list, wherever it stands.
      {"a bad call after good ones", "[" + object(call + "," + call + R"(,{"tool":5})") + "]", 0},
      {"a call with a text given as a number",
       "[" + object(R"({"tool":"t","args":1,"result":7,"duration_ms":0,"approved_by":"u"})") + "]", 0},
      {"a call with a key twice",
       "[" + object(R"({"tool":"t","tool":"t","args":1,"result":"r","duration_ms":0,"approved_by":"u"})") + "]", 0},
      {"a call with an extra key", "[" + object(R"({"x":[1],"tool":"t","args":1,"result":"r","duration_ms":0,"approved_by":"u"})") + "]", 1},
      {"a call in array form one too long", R"([["a","t","c","p","q","r",[["t",{},"r",5,"u",6]]]])", 0},
      {"a call in array form one too short", R"([["a","t","c","p","q","r",[["t",{},"r",5]]]])", 0},
      {"tool calls given as an object", "[" + object("").replace(object("").find("[]"), 2, "{}") + "]", 0},
      {"tool calls twice", "[" + object(call, R"(,"tool_calls":[])") + "]", 0},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::spit(file, c.text);
    EXPECT_EQ(load_history(dir).size(), c.entries);
  }
  test::spit(file, R"([["a","t","c","p","q","r",[["t",{"k":1},"r",5,"u"]]]])");
  ASSERT_EQ(load_history(dir).size(), 1u);
  EXPECT_EQ(load_history(dir)[0].tool_calls[0], (AuditEntry{"t", json{{"k", 1}}, "r", 5, "u"}));

  // The extra key is gone after the next write.
  test::spit(file, "[" + object(call, R"(,"pinned":true)") + "]");
  delete_history_entry(dir, "nobody");
  EXPECT_EQ(test::slurp(file).find("pinned"), std::string::npos);
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
}

TEST_F(HistoryTest, DeleteRemovesEveryMatchAndNothingElse) {
  add_history_entry(dir, entry("x"), 50);
  add_history_entry(dir, entry("dup"), 50);
  add_history_entry(dir, entry("y"), 50);
  add_history_entry(dir, entry("dup"), 50);
  delete_session(dir, "DUP");  // case counts
  EXPECT_EQ(ids(), (std::vector<std::string>{"dup", "y", "dup", "x"}));
  delete_session(dir, "dup");
  EXPECT_EQ(ids(), (std::vector<std::string>{"y", "x"}));

  const std::string before = test::slurp(file);
  fs::remove(file);
  delete_session(dir, "zzz");  // no file, folder exists: an empty history is written
  EXPECT_EQ(test::slurp(file), "[]");
  test::spit(file, before);
  delete_session(dir, "zzz");
  EXPECT_EQ(test::slurp(file), before);
}

TEST_F(HistoryTest, DeleteAndClearNeverCreateTheFolder) {
  delete_session(dir, "a");
  clear_history(dir);
  EXPECT_EQ(get_history(dir), "[]");
  EXPECT_FALSE(fs::exists(dir));

  add_history_entry(dir, entry("a"), 50);
  clear_history(dir);
  EXPECT_EQ(test::slurp(file), "[]");
}

TEST_F(HistoryTest, UnreadableFileIsMovedAsideNeverOverAnEarlierOne) {
  const fs::path aside = dir / "history.json.bad";
  fs::create_directories(dir);
  test::spit(aside, "an older one");
  const std::string broken = R"([{"id":"precious","query":null}])";
  test::spit(file, broken);
  EXPECT_EQ(get_history(dir), "[]");  // reading alone changes nothing
  EXPECT_EQ(test::slurp(file), broken);

  // The earlier copy keeps its name; the new one takes the next free number.
  add_history_entry(dir, entry("new"), 50);
  EXPECT_EQ(test::slurp(aside), "an older one");
  EXPECT_EQ(test::slurp(dir / "history.json.bad.1"), broken);
  EXPECT_EQ(ids(), std::vector<std::string>{"new"});

  test::spit(file, "\xFF not text");
  delete_session(dir, "new");
  EXPECT_EQ(test::slurp(aside), "an older one");
  EXPECT_EQ(test::slurp(dir / "history.json.bad.1"), broken);
  EXPECT_EQ(test::slurp(dir / "history.json.bad.2"), "\xFF not text");
  EXPECT_EQ(test::slurp(file), "[]");

  // A folder in the file's place is moved aside like a file: nothing in it is lost.
  fs::remove(file);
  fs::create_directory(file);
  test::spit(file / "keep", "k");
  add_history_entry(dir, entry("after"), 50);
  EXPECT_EQ(test::slurp(dir / "history.json.bad.3" / "keep"), "k");
  EXPECT_EQ(ids(), std::vector<std::string>{"after"});

  // When every name for a kept copy is taken, nothing is written over the file.
  for (int n = 4; n < 100; ++n) test::spit(dir / fmt::format("history.json.bad.{}", n), "taken");
  test::spit(file, broken);
  add_history_entry(dir, entry("lost"), 50);
  delete_session(dir, "precious");
  EXPECT_EQ(test::slurp(file), broken);
  EXPECT_EQ(test::slurp(aside), "an older one");
  EXPECT_EQ(test::slurp(dir / "history.json.bad.99"), "taken");
}

// A history the program wrote itself always reads back: a compact file just
// under the read bound grows when it is rewritten pretty, so the rewrite
// drops the oldest entries until the file fits; a new entry into a full file
// does the same.
TEST_F(HistoryTest, RewritesStayWithinTheReadBound) {
  fs::create_directories(dir);
  // Eight entries of about 8 MiB each, written compact to 10 bytes under the
  // bound: the pretty form is longer by every entry's indentation.
  std::vector<SessionEntry> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back(entry(fmt::format("e{}", i), {AuditEntry{"t", json{{"k", {1, 2}}}, "ok", 1, "user"}}));
    entries.back().response = std::string((8 << 20) - 4096, 'r');
  }
  auto compact = [&] { return history_list_text(entries); };
  entries.back().response += std::string(kHistoryFileLimit - 10 - compact().size(), 'r');
  test::spit(file, compact());
  ASSERT_EQ(fs::file_size(file), kHistoryFileLimit - 10);
  ASSERT_EQ(load_history(dir), entries);

  delete_session(dir, "nobody");
  EXPECT_LE(fs::file_size(file), kHistoryFileLimit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));  // the newest stay

  // Pretty, 10 bytes under the bound: a new entry pushes the oldest out, and
  // the next one fits.
  entries.pop_back();
  entries.back().response += std::string(kHistoryFileLimit - 10 - history_file_text(entries).size(), 'r');
  test::spit(file, history_file_text(entries));
  ASSERT_EQ(fs::file_size(file), kHistoryFileLimit - 10);
  add_history_entry(dir, entry("new0"), 100000);
  EXPECT_LE(fs::file_size(file), kHistoryFileLimit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"new0", "e0", "e1", "e2", "e3", "e4", "e5"}));
  add_history_entry(dir, entry("new1"), 100000);
  EXPECT_EQ(ids(), (std::vector<std::string>{"new1", "new0", "e0", "e1", "e2", "e3", "e4", "e5"}));
  EXPECT_FALSE(fs::exists(dir / "history.json.bad"));

  // An answer too large for the whole file is cut, so the entries before it
  // stay (as far as they fit beside it).
  SessionEntry huge = entry("huge");
  huge.response = std::string(kHistoryFileLimit, 'h');
  add_history_entry(dir, std::move(huge), 100000);
  EXPECT_LE(fs::file_size(file), kHistoryFileLimit);
  const auto kept = load_history(dir);
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "huge");
  EXPECT_EQ(kept[1].id, "new1");
}

// One entry too large for the history never empties it: the newest entry
// takes at most a quarter of the file's bound. A long answer is cut on a
// character boundary, its escapes counted, with a note at its end; an entry
// too large without its answer is left out. Either way the entries before it
// stay, the answer's caller sees nothing, and one log line says what was done.
TEST_F(HistoryTest, OneLargeEntryKeepsTheEntriesBeforeIt) {
  constexpr std::size_t kRoom = kHistoryFileLimit / 4;
  struct Case {
    std::string name;
    SessionEntry entry;
    std::string unit;  // what the answer is made of; empty: the entry is left out
    std::string logged;
  };
  auto with_response = [](std::string text) {
    SessionEntry e = entry("big");
    e.response = std::move(text);
    return e;
  };
  SessionEntry calls = entry("big", {AuditEntry{"t", json{{"k", 1}}, std::string(kRoom, 'c'), 1, "user"}});
  const std::vector<Case> cases = {
      {"70 MiB of plain text", with_response(std::string(70 << 20, 'a')), "a", "the newest answer (73400320 bytes) was cut"},
      {"escapes that take six bytes each", with_response(std::string(10 << 20, '\x01')), "\x01",
       "the newest answer (10485760 bytes) was cut"},
      {"characters of four bytes", with_response([] {
         std::string text;
         for (int i = 0; i < (5 << 20); ++i) text += "\xF0\x9F\x98\x80";
         return text;
       }()),
       "\xF0\x9F\x98\x80", "the newest answer (20971520 bytes) was cut"},
      {"tool calls larger than the room", calls, "", "does not fit in history.json even without its answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    store(3);
    ::testing::internal::CaptureStderr();
    add_history_entry(dir, c.entry, 50);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_LE(fs::file_size(file), kHistoryFileLimit);
    const auto got = load_history(dir);
    if (c.unit.empty()) {
      EXPECT_EQ(ids(), (std::vector<std::string>{"old2", "old1", "old0"}));
      continue;
    }
    ASSERT_EQ(ids(), (std::vector<std::string>{"big", "old2", "old1", "old0"}));
    const std::string& stored = got[0].response;
    std::size_t cut = 0;
    while (stored.compare(cut, c.unit.size(), c.unit) == 0) cut += c.unit.size();
    EXPECT_EQ(stored.substr(cut), fmt::format("\n\n[This answer was too long for the history: only its first {} "
                                              "of {} bytes are kept.]",
                                              cut, c.entry.response.size()));
    // The entry fills its room but for about one escaped character (and the
    // note's shorter count).
    std::string one;
    append_json_quoted(one, c.unit);
    const std::size_t entry_size = history_file_text({got[0]}).size() - 6;  // without "[\n  " and "\n]"
    EXPECT_LE(entry_size, kRoom);
    EXPECT_GT(entry_size + one.size() + 32, kRoom) << entry_size;
    EXPECT_EQ(got[0].query, c.entry.query);
  }
}

// A history.json that is a pipe, a socket or a device is refused at once at
// every read, with the log line, and reads as empty; a change keeps it aside
// and starts a new file.
TEST_F(HistoryTest, HistoryThatIsNoRegularFileIsRefusedAtOnce) {
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const std::string said =
      "[history] " + file.string() + " is not a regular file; it is not read and the history shows as empty\n";
  for (int read = 0; read < 2; ++read) {
    ::testing::internal::CaptureStderr();
    test::expect_returns_without_waiting("get_history", [&] { EXPECT_EQ(get_history(dir), "[]"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
  }
  ::testing::internal::CaptureStderr();
  test::expect_returns_without_waiting("add_history_entry", [&] { add_history_entry(dir, entry("new"), 50); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with(said)) << log;
  EXPECT_NE(log.find("it was kept as history.json.bad"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_fifo(dir / "history.json.bad"));
  EXPECT_EQ(ids(), std::vector<std::string>{"new"});
}

// The loader holds a history packed; every shape of entry comes back as it
// was written: texts and args short and long (a long one is held apart),
// many calls, and the array form beside the object form.
TEST_F(HistoryTest, EveryShapeReadsBackAsWritten) {
  const std::string longer(5000, 'L');
  std::vector<AuditEntry> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back(AuditEntry{i % 2 == 0 ? "t" : longer, i % 3 == 0 ? JsonText(json{{"k", longer}}) : JsonText(json(i)),
                              i % 5 == 0 ? longer : "", static_cast<std::uint64_t>(i) << 40, i % 7 == 0 ? kAwkward : ""});
  }
  std::vector<SessionEntry> entries = {entry("calls", many), entry("plain"), entry("long")};
  entries[2].response = longer + kAwkward;
  entries[2].id = longer;
  fs::create_directories(dir);
  test::spit(file, history_file_text(entries));
  EXPECT_EQ(load_history(dir), entries);
  EXPECT_EQ(get_history(dir), history_list_text(entries));
  EXPECT_EQ(read_history_text(history_list_text(entries)).value(), entries);

  // The same entries in array form.
  json arrays = json::array();
  for (const auto& e : entries) {
    json calls_json = json::array();
    for (const auto& c : e.tool_calls) calls_json.push_back(json{c.tool, c.args.value(), c.result, c.duration_ms, c.approved_by});
    arrays.push_back(json{e.id, e.timestamp, e.content_type, e.context_preview, e.query, e.response, calls_json});
  }
  test::spit(file, arrays.dump());
  EXPECT_EQ(load_history(dir), entries);
  delete_session(dir, longer);
  entries.pop_back();
  EXPECT_EQ(load_history(dir), entries);
}

// Every spelling whose canonical text could differ in length from the file:
// the loaded args are never longer than their text in the file, hold the
// same value, and the file written from them loads and writes again
// unchanged. Tool calls in object and array form, in one entry and many.
TEST_F(HistoryTest, LoadedArgsAreNeverLongerThanTheirTextInTheFile) {
  const std::vector<std::string> values = {
      "1e15", "-1e15", "1E2", "1e16", "1e-7", "9e-4", "-0", "1.5e3", "1e+15", "1e300",
      "18446744073709551616", "-9223372036854775809", "1e-400", "0.00001", "1.50",
      R"("\/")", R"("\u00e9")", R"("\ud83d\ude00")", R"("\u0008\u000a\u001f")", R"("\"\\")",
  };
  std::vector<std::string> args;
  for (const auto& v : values) {
    std::string array = "[", object = "{";
    for (int i = 0; i < 300; ++i) {
      array += (i > 0 ? "," : "") + v;
      object += fmt::format("{}\"{}\":{}", i > 0 ? "," : "", 299 - i, v);  // keys out of order
    }
    args.push_back(array + "]");
    args.push_back(object + "}");
    args.push_back(v);
  }
  const std::string entry_head = R"({"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q",)"
                                 R"("response":"r","tool_calls":[)";
  const std::string array_head = R"(["a","t","c","p","q","r",[)";
  fs::create_directories(dir);
  for (bool array_form : {false, true}) {
    SCOPED_TRACE(array_form ? "array form" : "object form");
    std::string text = "[";
    std::size_t args_in_file = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Two entries of many calls, then an entry for each call.
      const bool new_entry = i == 0 || i == args.size() / 2 || i >= args.size() * 3 / 4;
      const bool last_in_entry = i + 1 == args.size() || i + 1 == args.size() / 2 || i + 1 >= args.size() * 3 / 4;
      if (new_entry) text += (i > 0 ? "," : "") + (array_form ? array_head : entry_head);
      else text += ",";
      text += array_form ? R"(["t",)" + args[i] + R"(,"",0,""])"
                         : R"({"tool":"t","args":)" + args[i] + R"(,"result":"","duration_ms":0,"approved_by":""})";
      args_in_file += args[i].size();
      if (last_in_entry) text += array_form ? "]]" : "]}";
    }
    text += "]";
    test::spit(file, text);
    const auto loaded = load_history(dir);
    std::size_t call = 0;
    std::size_t args_loaded = 0;
    for (const auto& e : loaded) {
      for (const auto& c : e.tool_calls) {
        ASSERT_LT(call, args.size());
        SCOPED_TRACE(args[call]);
        EXPECT_LE(c.args.compact().size(), args[call].size());
        EXPECT_EQ(c.args, JsonText(to_nlohmann(*parse_json(args[call]))));
        args_loaded += c.args.compact().size();
        ++call;
      }
    }
    EXPECT_EQ(call, args.size());
    EXPECT_LE(args_loaded, args_in_file);

    delete_session(dir, "nobody");
    const std::string written = test::slurp(file);
    EXPECT_EQ(load_history(dir), loaded);
    delete_session(dir, "nobody");
    EXPECT_EQ(test::slurp(file), written);
  }

  // An entry the program makes keeps the writer's form, byte for byte.
  const json made = json::parse(R"({"a":[1e15,-0.0,1e-7,100.0],"b":18446744073709551616})");
  add_history_entry(dir, entry("made", {AuditEntry{"t", JsonText(made), "", 0, ""}}), 10);
  const std::string written = test::slurp(file);
  EXPECT_NE(written.find("1000000000000000.0"), std::string::npos);
  EXPECT_NE(written.find("1e-07"), std::string::npos);
  delete_session(dir, "nobody");
  EXPECT_EQ(test::slurp(file), written);
  EXPECT_EQ(load_history(dir)[0].tool_calls[0].args.compact(), to_json_text(made));
}

TEST_F(HistoryTest, ConcurrentAddsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) add_history_entry(dir, entry(fmt::format("{}-{}", t, i)), 1000);
      });
    }
  }
  auto got = ids();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  // Each thread's entries keep their own order: newest first.
  for (int t = 0; t < kThreads; ++t) {
    int last = kEach;
    for (const auto& id : got) {
      if (id.starts_with(fmt::format("{}-", t))) {
        const int i = std::stoi(id.substr(id.find('-') + 1));
        EXPECT_LT(i, last);
        last = i;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
