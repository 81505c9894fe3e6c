/*
 * Exercises the file helpers on a real directory: private folders, atomic replacement, bounded
 * reads, guarded opening and line appends. The fixture makes a fresh root for each test and
 * removes it afterwards, so the tests share no files. Failures are provoked through the system
 * itself, by permissions, a file-size limit, a folder in the way or special files, and the
 * resulting error text is compared exactly. After a failed write the tests also look at what is
 * left on disk, since the old content must survive and no temporary file may stay.
 */
#include "base/files.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/core.h>

#include "special_files.h"
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Far above every file these tests make.
constexpr std::uintmax_t kBound = std::uintmax_t{64} << 20;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nimbrel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Some tests take permissions away, and without write access to the root its entries could not
    // be removed. The root comes first because it must be readable before it can be walked.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(root_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  static unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a path that cannot be examined yields mode 0 and fails the comparison
    // instead of reading garbage.
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path root_;
};

TEST_F(FilesTest, PrivateDirsAreCreatedWithParents) {
  fs::path dir = root_ / "a" / "b" / "nimbrel";
  ASSERT_TRUE(create_private_dir(dir).has_value());
  // The parent made on the way is as private as the folder that was asked for.
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(create_private_dir(dir).has_value());  // already there

  ASSERT_TRUE(write_file_atomic(root_ / "file", "x").has_value());
  // An existing folder counts as success, but a regular file at that path does not, and one
  // further up the path gives a different reason.
  EXPECT_EQ(create_private_dir(root_ / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(create_private_dir(root_ / "file" / "sub").error(), "Not a directory (os error 20)");
}

TEST_F(FilesTest, AtomicWriteReplacesContentWithMode0600) {
  fs::path file = root_ / "config.json";
  ASSERT_TRUE(write_file_atomic(file, "first").has_value());
  // The second write goes over an existing file, so the checks below cover replacement and not
  // just creation.
  ASSERT_TRUE(write_file_atomic(file, std::string(100000, 'z')).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file, kBound).value(), std::string(100000, 'z'));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, FailedAtomicWriteKeepsTheOldContent) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::path file = root_ / "config.json";
  ASSERT_TRUE(write_file_atomic(file, "old").has_value());
  // Read and execute let the old file still be opened, while the missing write permission stops
  // new entries from being created or renamed in the folder.
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = write_file_atomic(file, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(file, kBound).value(), "old");
}

TEST_F(FilesTest, WriteCutShortKeepsTheOldContent) {
  // A file-size limit makes the write fail halfway, for any user.
  fs::path file = root_ / "history.json";
  ASSERT_TRUE(write_file_atomic(file, "old").has_value());
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process; ignored, it lets the write return the error that the
  // test wants to see.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. 4096 bytes are
  // far fewer than the 100000 to be written.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(file, std::string(100000, 'n'));
  // Limit and handler are put back before the assertions, which may leave the test early and would
  // pass the limit on to later tests in the process.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file, kBound).value(), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryFile) {
  // A folder in the target's place makes the rename fail after the write.
  fs::create_directory(root_ / "target");
  fs::create_directory(root_ / "target" / "inside");
  auto r = write_file_atomic(root_ / "target", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // The one entry left is the target folder itself; the count does not descend into it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReadTellsMissingFromUnreadable) {
  auto missing = read_file(root_ / "nothing", kBound);
  // The result has two layers: the outer one tells whether reading failed, the inner one whether
  // the file exists. A missing file is therefore a success that holds nothing.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(read_file(root_ / "nothing" / "deeper", kBound).value().has_value());

  auto folder = read_file(root_, kBound);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

  if (geteuid() != 0) {
    fs::path locked = root_ / "locked";
    ASSERT_TRUE(write_file_atomic(locked, "secret").has_value());
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(read_file(locked, kBound).error(), "Permission denied (os error 13)");
  }
  ASSERT_TRUE(write_file_atomic(root_ / "empty", "").has_value());
  // An empty file gives an empty string, which is not the same as the empty optional of a missing
  // file.
  EXPECT_EQ(read_file(root_ / "empty", kBound).value(), std::string());
}

// Every way a data or user file is opened refuses a path that is not a
// regular file, before anything waits on it, and a read on top of it too.
TEST_F(FilesTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  const test::SpecialFiles special(root_);
  for (const auto& [what, path] : special.all()) {
    for (const auto how : {OpenFor::read, OpenFor::overwrite, OpenFor::append, OpenFor::lock}) {
      SCOPED_TRACE(fmt::format("{}, way {}", what, static_cast<int>(how)));
      // The path is copied into the lambda under its own name, and a failing ASSERT inside leaves
      // only the lambda, so the remaining ways are still tried.
      test::expect_returns_without_waiting(what, [&, path = path] {
        auto opened = open_regular_file(path, how);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().text(), "not a regular file");
        EXPECT_FALSE(opened.error().missing());
      });
    }
    test::expect_returns_without_waiting(what, [&, path = path] {
      EXPECT_EQ(read_file(path, 1 << 20).error(), "not a regular file");
      EXPECT_EQ(append_line(path, "line").error(), "not a regular file");
    });
  }
  // A folder keeps the system's own reason; a missing file is missing.
  EXPECT_EQ(open_regular_file(root_, OpenFor::overwrite).error().text(), "Is a directory (os error 21)");
  EXPECT_TRUE(open_regular_file(root_ / "none", OpenFor::read).error().missing());
  // Overwriting empties a regular file only once it is known to be one.
  ASSERT_TRUE(write_file_atomic(root_ / "kept", "old bytes").has_value());
  auto file = open_regular_file(root_ / "kept", OpenFor::overwrite);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(::write(file->get(), "new", 3), 3);
  file->reset();
  // Had the old nine bytes not been cut off first, writing three would leave "new bytes".
  EXPECT_EQ(read_file(root_ / "kept", 100).value(), "new");
}

// Kernel files report a size of 0 whatever they hold: the bound, not the
// reported size, ends the read. /proc/self/pagemap runs to hundreds of GiB.
TEST_F(FilesTest, ReadsStopAtTheirBoundWhateverTheSizeSaid) {
  test::expect_returns_without_waiting("pagemap", [] {
    auto head = read_file_head("/proc/self/pagemap", 10000);
    ASSERT_TRUE(head.has_value()) << head.error().text();
    EXPECT_EQ(head->bytes.size(), 10000u);
    EXPECT_FALSE(head->whole);
    EXPECT_EQ(head->reported, 0u);
    // read_file treats content beyond the bound as an error, where read_file_head returns the part
    // that fits and marks it as not whole.
    EXPECT_EQ(read_file("/proc/self/pagemap", 1 << 20).error(), "File too large (os error 27)");
  });
  // A file that fits is whole; one byte more is not.
  ASSERT_TRUE(write_file_atomic(root_ / "f", std::string(300000, 'x')).has_value());
  // The file has 300000 bytes: a limit equal to that is still whole, one less is not, and a limit
  // of 0 returns no bytes but still reports the full size.
  const std::vector<std::pair<std::size_t, bool>> cases = {{300000, true}, {299999, false}, {400000, true}, {0, false}};
  for (const auto& [keep, whole] : cases) {
    SCOPED_TRACE(keep);
    auto head = read_file_head(root_ / "f", keep);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->bytes, std::string(std::min<std::size_t>(keep, 300000), 'x'));
    EXPECT_EQ(head->whole, whole);
    EXPECT_EQ(head->reported, 300000u);
  }
  EXPECT_EQ(read_file(root_ / "f", 299999).error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(root_ / "f", 300000).value(), std::string(300000, 'x'));
}

TEST_F(FilesTest, ConcurrentAppendsKeepWholeLines) {
  fs::path log = root_ / "audit.log";
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long lines make a split write visible.
      std::string body(3000 + t * 100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // Failures are counted atomically and checked after the join, which keeps test assertions
        // out of the worker threads.
        if (!append_line(log, std::to_string(t) + ":" + std::to_string(i) + ":" + body)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mode_of(log), 0600u);
  // About 12 million bytes in all, well below kBound. The first value() unwraps the result, the
  // second the optional for a missing file.
  std::string all = read_file(log, kBound).value().value();
  std::set<std::string> seen;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    // The last line must end in a line feed too, or the log was cut short.
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(start, nl - start);
    size_t c1 = line.find(':');
    size_t c2 = line.find(':', c1 + 1);
    int t = std::stoi(line.substr(0, c1));
    // For "3:17:ddd..." the colons are at 1 and 4, so t is 3 and the rest must be 3300 times 'd'.
    // A line mixed from two threads would fail here or in the number parsing.
    EXPECT_EQ(line.substr(c2 + 1), std::string(3000 + t * 100, static_cast<char>('a' + t)));
    seen.insert(line.substr(0, c2));
    start = nl + 1;
  }
  // The keys, such as "3:17", must come to 16 * 200 = 3200 different ones, so no append was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace nimbrel
