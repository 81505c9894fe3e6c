// The file tools on real folders under /tmp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "special_files.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "tools/tool_dispatcher.h"

namespace nimbrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-filetools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  std::string path(std::string_view name) const { return (root_ / name).string(); }

  void put(std::string_view name, std::string_view bytes) const {
    std::ofstream out(root_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string contents(std::string_view name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ToolOutcome run(std::string_view name, const json& args) { return execute_tool(env, name, args); }

  // The entries of a listing as (name, is_dir), whatever their order.
  static std::set<std::pair<std::string, bool>> entry_set(const json& result) {
    std::set<std::pair<std::string, bool>> out;
    for (const auto& e : result["entries"]) out.emplace(e["name"].get<std::string>(), e["is_dir"].get<bool>());
    return out;
  }

  OpLog log;
  FakeDesktop desktop{log};
  ManualClock clock;
  ToolEnv env{desktop, clock, nullptr};
  fs::path root_;
};

TEST_F(FileToolsTest, ReadFileCutsAtTheLimit) {
  const std::string eight_thousand(8000, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"exact", eight_thousand, eight_thousand},
      {"one over", eight_thousand + "b", eight_thousand + "... [truncated, 8001 chars total]"},
      {"empty", "", ""},
      // "é" is two bytes; the 8000-byte mark falls inside the one at 7999.
      {"split character", std::string(7999, 'a') + "é" + "zz",
       std::string(7999, 'a') + "... [truncated, 8003 chars total]"},
      {"bom and line ends kept", "\xEF\xBB\xBFone\r\ntwo\n", "\xEF\xBB\xBFone\r\ntwo\n"},
      // The file is read in pieces: a character split between two reads is
      // whole, and the count covers every byte, not only what is kept.
      {"characters across reads", std::string(65535, 'a') + "\xE2\x82\xAC" + std::string(70000, 'b') + "\xF0\x9F\x98\x80",
       std::string(8000, 'a') + "... [truncated, 135542 chars total]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("f.txt", c.bytes);
    const auto out = run("read_file", json{{"path", path("f.txt")}});
    ASSERT_TRUE(out.success) << out.result.dump().substr(0, 200);
    EXPECT_EQ(out.result["path"], path("f.txt"));
    EXPECT_EQ(out.result["content"].get<std::string>(), c.content);
    EXPECT_EQ(out.result.size(), 2u);
  }
}

TEST_F(FileToolsTest, ReadFileFailures) {
  put("bad.txt", "caf\xE9");
  // Within the part that is shown: a bad byte, a last character without its end.
  put("early-bad.txt", std::string(7990, 'a') + "\xC0\xAF" + std::string(10000, 'a'));
  put("cut-short.txt", std::string(7000, 'a') + "\xE2\x82");
  fs::create_directory(root_ / "folder");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("bad.txt"), "stream did not contain valid UTF-8"},
      {path("early-bad.txt"), "stream did not contain valid UTF-8"},
      {path("cut-short.txt"), "stream did not contain valid UTF-8"},
      {path("missing.txt"), "No such file or directory (os error 2)"},
      {path("folder"), "Is a directory (os error 21)"},
      {path("bad.txt") + "/x", "Not a directory (os error 20)"},
      {path("bad.txt") + std::string(1, '\0') + "x", "file name contained an unexpected NUL byte"},
  };
  for (const auto& [p, reason] : cases) {
    SCOPED_TRACE(p);
    const auto out = run("read_file", json{{"path", p}});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.result, (json{{"error", "Cannot read " + p + ": " + reason}}));
  }
}

TEST_F(FileToolsTest, ReadFileRefusesWhatIsNoRegularFileAtOnce) {
  // A FIFO with no writer, one whose writer stays silent (a read would wait
  // for ever), endless and empty devices, and a link that leads to one: the
  // kind of what was opened decides, and the answer comes at once.
  ASSERT_EQ(::mkfifo(path("quiet.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("held.fifo").c_str(), 0600), 0);
  const int writer = ::open(path("held.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fs::create_symlink("/dev/zero", root_ / "zero-link");
  for (const std::string& p : {path("quiet.fifo"), path("held.fifo"), std::string("/dev/zero"),
                              std::string("/dev/null"), path("zero-link")}) {
    SCOPED_TRACE(p);
    const auto started = std::chrono::steady_clock::now();
    const auto out = run("read_file", json{{"path", p}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.result, (json{{"error", "Cannot read " + p + ": not a regular file"}}));
  }
  ::close(writer);
}

// Only what is shown is read: bytes past it are neither read nor judged, and
// a file that reports no size and never ends costs the same as a short one.
TEST_F(FileToolsTest, ReadFileReadsNoFurtherThanItShows) {
  put("late-bad.txt", std::string(200000, 'a') + "\xC0\xAF" + std::string(10, 'a'));
  auto out = run("read_file", json{{"path", path("late-bad.txt")}});
  ASSERT_TRUE(out.success) << out.result.dump().substr(0, 200);
  EXPECT_EQ(out.result["content"], std::string(8000, 'a') + "... [truncated, 200012 chars total]");

  // Its first pages are never mapped, so the head is 8000 zero bytes.
  test::expect_returns_without_waiting("read_file on pagemap", [&] {
    out = run("read_file", json{{"path", "/proc/self/pagemap"}});
  });
  ASSERT_TRUE(out.success) << out.result.dump().substr(0, 200);
  EXPECT_EQ(out.result["content"], std::string(8000, '\0') + "... [truncated, more than 8000 chars total]");

  // /proc/kmsg waits for the kernel's next message: as root it opens and
  // answers what is there or "try again"; otherwise the open is refused.
  // Either way a sentence comes back.
  test::expect_returns_without_waiting("read_file on kmsg", [&] { out = run("read_file", json{{"path", "/proc/kmsg"}}); });
  if (!out.success) {
    const std::string error = out.result["error"];
    EXPECT_TRUE(error.starts_with("Cannot read /proc/kmsg: ")) << error;
    EXPECT_TRUE(error.ends_with(")") || error.ends_with("not a regular file")) << error;
  }
}

TEST_F(FileToolsTest, WriteFileRefusesWhatIsNoRegularFileAtOnce) {
  const test::SpecialFiles special(root_);
  for (const auto& [what, file] : special.all()) {
    const std::string p = file.string();
    for (const std::string mode : {"overwrite", "append"}) {
      SCOPED_TRACE(what + ", " + mode);
      ToolOutcome out;
      test::expect_returns_without_waiting(what, [&] {
        out = run("write_file", json{{"path", p}, {"content", "x"}, {"mode", mode}});
      });
      EXPECT_FALSE(out.success);
      const std::string verb = mode == "append" ? "Cannot open " : "Cannot write ";
      EXPECT_EQ(out.result, (json{{"error", verb + p + ": not a regular file"}}));
    }
  }
  // The FIFO is still one: nothing was made in its place.
  struct stat st {};
  ASSERT_EQ(::stat(path("nobody.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileToolsTest, ListDirGivesEveryEntryOnce) {
  fs::create_directory(root_ / "empty");
  auto out = run("list_dir", json{{"path", path("empty")}});
  ASSERT_TRUE(out.success);
  EXPECT_EQ(out.result, (json{{"count", 0}, {"entries", json::array()}}));

  fs::create_directory(root_ / "docs");
  put("a.txt", "x");
  put(".hidden", "");
  fs::create_directory_symlink(root_ / "docs", root_ / "link-to-docs");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  put(std::string("caf\xE9.txt"), "");
  out = run("list_dir", json{{"path", root_.string() + "/"}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result["count"], 7);
  EXPECT_EQ(out.result["entries"].size(), 7u);
  const std::set<std::pair<std::string, bool>> expected = {
      {"empty", true},        {"docs", true},     {"a.txt", false},         {".hidden", false},
      {"link-to-docs", false}, {"dangling", false}, {"caf\uFFFD.txt", false},
  };
  EXPECT_EQ(entry_set(out.result), expected);
  for (const auto& e : out.result["entries"]) EXPECT_EQ(e.size(), 2u) << e.dump();
  // The listing serialises (the name that was not UTF-8 no longer breaks it).
  EXPECT_NO_THROW((void)out.result.dump());
}

TEST_F(FileToolsTest, ListDirFailures) {
  put("a.txt", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("a.txt"), "Not a directory (os error 20)"},
      {path("missing"), "No such file or directory (os error 2)"},
  };
  for (const auto& [p, reason] : cases) {
    const auto out = run("list_dir", json{{"path", p}});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.result, (json{{"error", "Cannot list " + p + ": " + reason}}));
  }
  if (geteuid() != 0) {  // root reads any folder
    fs::create_directory(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms::none);
    const auto out = run("list_dir", json{{"path", path("locked")}});
    EXPECT_EQ(out.result, (json{{"error", "Cannot list " + path("locked") + ": Permission denied (os error 13)"}}));
  }
}

TEST_F(FileToolsTest, WriteFileModes) {
  const std::string file = path("w.txt");
  put("w.txt", "old content that is longer");

  // No mode: truncate and write; the count is UTF-8 bytes.
  auto out = run("write_file", json{{"path", file}, {"content", "é"}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result, (json{{"mode", "overwrite"}, {"path", file}, {"written", 2}}));
  EXPECT_EQ(contents("w.txt"), "é");

  // Only exactly "append" appends; other words overwrite and are repeated.
  out = run("write_file", json{{"path", file}, {"content", "new"}, {"mode", "Append"}});
  EXPECT_EQ(out.result, (json{{"mode", "Append"}, {"path", file}, {"written", 3}}));
  EXPECT_EQ(contents("w.txt"), "new");

  const std::string fresh = path("fresh.txt");
  for (int i = 0; i < 2; ++i) {
    out = run("write_file", json{{"path", fresh}, {"content", "line\r\n"}, {"mode", "append"}});
    EXPECT_EQ(out.result, (json{{"mode", "append"}, {"path", fresh}, {"written", 6}}));
  }
  EXPECT_EQ(contents("fresh.txt"), "line\r\nline\r\n");

  out = run("write_file", json{{"path", file}, {"content", ""}});
  EXPECT_EQ(out.result, (json{{"mode", "overwrite"}, {"path", file}, {"written", 0}}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(FileToolsTest, WriteFileFailuresCreateNoFolder) {
  const std::string inside = path("no-such-folder/f.txt");
  auto out = run("write_file", json{{"path", inside}, {"content", "x"}});
  EXPECT_EQ(out.result,
            (json{{"error", "Cannot write " + inside + ": No such file or directory (os error 2)"}}));
  out = run("write_file", json{{"path", inside}, {"content", "x"}, {"mode", "append"}});
  EXPECT_EQ(out.result, (json{{"error", "Cannot open " + inside + ": No such file or directory (os error 2)"}}));
  EXPECT_FALSE(fs::exists(root_ / "no-such-folder"));

  fs::create_directory(root_ / "dir");
  out = run("write_file", json{{"path", path("dir")}, {"content", "x"}});
  EXPECT_EQ(out.result, (json{{"error", "Cannot write " + path("dir") + ": Is a directory (os error 21)"}}));

  // A NUL byte would cut the path short: "a.txt\0.bak" must not write a.txt.
  const std::string cut = path("a.txt") + std::string(1, '\0') + ".bak";
  out = run("write_file", json{{"path", cut}, {"content", "x"}});
  EXPECT_EQ(out.result, (json{{"error", "Cannot write " + cut + ": file name contained an unexpected NUL byte"}}));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(FileToolsTest, CreateDirMakesParentsAndAcceptsExisting) {
  const std::string deep = path("a/b/c");
  auto out = run("create_dir", json{{"path", deep}});
  ASSERT_TRUE(out.success) << out.result.dump();
  EXPECT_EQ(out.result, (json{{"created", deep}}));
  EXPECT_TRUE(fs::is_directory(deep));

  out = run("create_dir", json{{"path", deep}});
  EXPECT_EQ(out.result, (json{{"created", deep}}));

  const std::string trailing = path("x//y/");
  out = run("create_dir", json{{"path", trailing}});
  EXPECT_EQ(out.result, (json{{"created", trailing}}));
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));

  put("file", "x");
  out = run("create_dir", json{{"path", path("file")}});
  EXPECT_EQ(out.result, (json{{"error", "Cannot create " + path("file") + ": File exists (os error 17)"}}));
  out = run("create_dir", json{{"path", path("file/sub/deeper")}});
  EXPECT_EQ(out.result,
            (json{{"error", "Cannot create " + path("file/sub/deeper") + ": Not a directory (os error 20)"}}));
}

}  // namespace
}  // namespace nimbrel
