// The clipboard against other real clients on the same display: xclip, and
// a password manager's way of offering a password (text together with the
// x-kde-passwordManagerHint target), which xclip cannot do since it serves
// one target at a time.
#include <signal.h>

#include <fmt/core.h>

#include "context/clipboard_snapshot.h"
#include "context/selected_text.h"
#include "runtime/clock.h"
#include "setup/clipboard_baseline.h"
#include "tests/linux_desktop/desktop_fixture.h"
#include "tests/linux_desktop/password_manager_owner.h"

// Xlib after the test framework: its macros (None, Bool) clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nimbrel::testing {
namespace {

class ClipboardTest : public DesktopTest {
 protected:
  // xclip takes the clipboard and serves it from the foreground (-quiet)
  // until another owner takes over; we keep it as our child so that it is
  // ended and reaped with the test. It may take the selection a moment after
  // reading its input, so we wait for the change to be counted.
  // The same for the primary selection when `selection` is "primary": once
  // its text can be read.
  void xclip_in(const std::string& target, const std::string& bytes, const std::string& selection = "clipboard") {
    const std::uint64_t before = desktop_->clipboard_change_count();
    ProcessOptions options;
    options.argv = {"xclip", "-quiet", "-selection", selection, "-t", target, "-i"};
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    auto xclip = Subprocess::start(options);
    ASSERT_TRUE(xclip.has_value()) << xclip.error();
    ASSERT_TRUE(xclip->write_stdin(bytes).has_value());
    xclip->close_stdin();
    owners_.push_back(std::move(*xclip));
    if (selection == "primary") {
      ASSERT_TRUE(eventually([&] { return desktop_->primary_text().value_or(std::nullopt).has_value(); }));
      return;
    }
    ASSERT_TRUE(eventually([&] { return desktop_->clipboard_change_count() > before; }));
  }
  std::string xclip_out(const std::string& target) {
    auto out = run_program({"xclip", "-selection", "clipboard", "-t", target, "-o"});
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
  }

  std::vector<Subprocess> owners_;
};

TEST_F(ClipboardTest, TextGoesBothWaysAndForeignChangesAreCounted) {
  const std::uint64_t start = desktop_->clipboard_change_count();
  EXPECT_EQ(desktop_->clipboard_format_count(), 0u);
  auto empty = desktop_->clipboard_text();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(desktop_->set_clipboard_text("héllo ✓ wörld").has_value());
  const std::uint64_t after_ours = desktop_->clipboard_change_count();
  EXPECT_GT(after_ours, start);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "héllo ✓ wörld");
  EXPECT_EQ(xclip_out("STRING"), "h\xE9llo ? w\xF6rld");  // Latin-1 for old clients
  EXPECT_GE(desktop_->clipboard_format_count(), 1u);
  // Our own change is counted once, not again when the server reports it.
  EXPECT_EQ(desktop_->clipboard_change_count(), after_ours);

  xclip_in("UTF8_STRING", "from xclip ✓");
  EXPECT_GT(desktop_->clipboard_change_count(), after_ours);
  auto text = desktop_->clipboard_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("from xclip ✓"));
  EXPECT_EQ(desktop_->clipboard_format_count(), 1u);  // UTF8_STRING; TARGETS is not content
  auto image = desktop_->clipboard_image();
  ASSERT_TRUE(image.has_value());
  EXPECT_FALSE(image->has_value());
  auto files = desktop_->clipboard_files();
  ASSERT_TRUE(files.has_value());
  EXPECT_FALSE(files->has_value());

  // A second foreign change counts again.
  const std::uint64_t before = desktop_->clipboard_change_count();
  xclip_in("UTF8_STRING", "again");
  EXPECT_GT(desktop_->clipboard_change_count(), before);
  EXPECT_EQ(desktop_->clipboard_text()->value_or(""), "again");
  // Invalid UTF-8 from another program arrives repaired.
  xclip_in("UTF8_STRING", "a\xFF" "b");
  EXPECT_EQ(desktop_->clipboard_text()->value_or(""), "a\xEF\xBF\xBD" "b");
}

TEST_F(ClipboardTest, APasswordManagersTextIsNoSelectionAndKeepsItsMark) {
  xclip_in("UTF8_STRING", "plain words");
  EXPECT_FALSE(desktop_->clipboard_text_secret());
  remember_clipboard_baseline(*desktop_);
  ASSERT_EQ(clipboard_baseline().text, "plain words");

  const std::uint64_t before = desktop_->clipboard_change_count();
  PasswordManagerOwner manager(session_->display(), "correct horse battery");
  ASSERT_TRUE(manager.owning());
  ASSERT_TRUE(eventually([&] { return desktop_->clipboard_change_count() > before; }));
  EXPECT_EQ(desktop_->clipboard_text()->value_or(""), "correct horse battery");
  EXPECT_TRUE(desktop_->clipboard_text_secret());

  // A shake over it: copied since the last shake, but no selection, and the
  // baseline stays where it was.
  store_selected_text("stale");
  auto snapshot = snapshot_clipboard(*desktop_, real_clock());
  EXPECT_EQ(take_selection(*desktop_, real_clock(), std::move(snapshot)), std::nullopt);
  EXPECT_EQ(cached_selected_text(), std::nullopt);
  EXPECT_EQ(clipboard_baseline().text, "plain words");
  remember_clipboard_baseline(*desktop_);
  EXPECT_EQ(clipboard_baseline().text, "plain words");

  // Put back by us, the text keeps its mark for other programs too.
  ASSERT_TRUE(desktop_->set_clipboard_secret_text("correct horse battery").has_value());
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "correct horse battery");
  EXPECT_TRUE(desktop_->clipboard_text_secret());
  ASSERT_TRUE(desktop_->set_clipboard_text("ordinary").has_value());
  EXPECT_FALSE(desktop_->clipboard_text_secret());
}

TEST_F(ClipboardTest, ClearEmptiesAndCounts) {
  xclip_in("UTF8_STRING", "something");
  ASSERT_TRUE(eventually([&] { return desktop_->clipboard_format_count() == 1; }));
  const std::uint64_t before = desktop_->clipboard_change_count();
  ASSERT_TRUE(desktop_->clear_clipboard().has_value());
  EXPECT_GT(desktop_->clipboard_change_count(), before);
  EXPECT_EQ(desktop_->clipboard_format_count(), 0u);
  EXPECT_FALSE(desktop_->clipboard_text()->has_value());
}

TEST_F(ClipboardTest, ImageSurvivesTheTripThroughAnotherProgram) {
  RgbaImage image;
  image.width = 3;
  image.height = 2;
  image.pixels = {255, 0, 0, 255,   0, 255, 0, 255,   0, 0, 255, 255,
                  1, 2, 3, 255,     200, 100, 50, 128, 0, 0, 0, 0};
  ASSERT_TRUE(desktop_->set_clipboard_image(image).has_value());
  const std::string png = xclip_out("image/png");
  ASSERT_TRUE(png.starts_with("\x89PNG"));
  EXPECT_EQ(desktop_->clipboard_format_count(), 1u);
  // xclip now holds the same bytes; we read them back from it.
  xclip_in("image/png", png);
  std::optional<RgbaImage> back;
  ASSERT_TRUE(eventually([&] {
    auto read = desktop_->clipboard_image();
    if (!read || !read->has_value()) return false;
    back = std::move(**read);
    return true;
  }));
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, image.pixels);
  EXPECT_FALSE(desktop_->clipboard_text()->has_value());
}

TEST_F(ClipboardTest, FileListsAreFileAddresses) {
  ASSERT_TRUE(desktop_->set_clipboard_files({"/tmp/a b.txt", "/srv/é%.md"}).has_value());
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///srv/%C3%A9%25.md\r\n");
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt\nfile:///srv/%C3%A9%25.md");

  // Another program's list: comments, other schemes and other hosts are no files.
  xclip_in("text/uri-list", "# copied\r\nfile:///home/u/%C3%A9t%C3%A9.txt\r\nhttps://example.test/x\r\n"
                            "file://otherhost/etc/passwd\r\nfile://localhost/var/log\r\n");
  std::optional<std::vector<std::string>> files;
  ASSERT_TRUE(eventually([&] {
    auto read = desktop_->clipboard_files();
    if (!read || !read->has_value()) return false;
    files = **read;
    return true;
  }));
  EXPECT_EQ(*files, (std::vector<std::string>{"/home/u/été.txt", "/var/log"}));
}

// Megabytes travel in pieces (INCR) or in one long property read in parts.
TEST_F(ClipboardTest, LargeTextCrossesInBothDirections) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += fmt::format("line {} ✓\n", i);
  ASSERT_TRUE(desktop_->set_clipboard_text(big).has_value());
  EXPECT_EQ(xclip_out("UTF8_STRING").size(), big.size());
  xclip_in("UTF8_STRING", big + "!");
  auto text = desktop_->clipboard_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(text->value().size(), big.size() + 1);
  EXPECT_TRUE(text->value() == big + "!");
}

// A read keeps at most 64 MiB: past it, the read ends with a sentence instead
// of holding whatever the owner keeps sending.
TEST_F(ClipboardTest, TextPastTheReadBoundIsRefused) {
  const std::string over((std::size_t{64} << 20) + 1, 'x');
  xclip_in("UTF8_STRING", over);
  auto text = desktop_->clipboard_text();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "The clipboard holds more than 64 MiB, too much to read");
  // Just under the bound still reads whole.
  xclip_in("UTF8_STRING", over.substr(2));
  text = desktop_->clipboard_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(text->value().size(), over.size() - 2);
}

TEST_F(ClipboardTest, ThePrimarySelectionGoesBothWaysApartFromTheClipboard) {
  const std::uint64_t start = desktop_->clipboard_change_count();
  xclip_in("UTF8_STRING", "selected in xclip ✓", "primary");
  EXPECT_EQ(desktop_->primary_text().value(), std::optional<std::string>("selected in xclip ✓"));
  EXPECT_FALSE(desktop_->primary_text_secret());
  EXPECT_EQ(desktop_->clipboard_text().value(), std::nullopt);

  ASSERT_TRUE(desktop_->set_primary_text("mine", false).has_value());
  auto out = run_program({"xclip", "-selection", "primary", "-o"});
  EXPECT_EQ(out.value_or(""), "mine");
  ASSERT_TRUE(desktop_->set_primary_text("a password", true).has_value());
  EXPECT_TRUE(desktop_->primary_text_secret());
  EXPECT_EQ(desktop_->clipboard_text().value(), std::nullopt);
  ASSERT_TRUE(desktop_->clear_primary().has_value());
  EXPECT_EQ(desktop_->primary_text().value(), std::nullopt);
  // None of it is a change of the clipboard.
  EXPECT_EQ(desktop_->clipboard_change_count(), start);
}

TEST_F(ClipboardTest, ThePrimarySelectionIsHeldByTheClientOfAWindow) {
  // A terminal holds its selection with a window inside the one it shows.
  Display* terminal = XOpenDisplay(session_->display().c_str());
  Display* other = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(terminal, nullptr);
  ASSERT_NE(other, nullptr);
  const Window shown = XCreateSimpleWindow(terminal, DefaultRootWindow(terminal), 0, 0, 50, 50, 0, 0, 0);
  const Window inside = XCreateSimpleWindow(terminal, shown, 0, 0, 10, 10, 0, 0, 0);
  const Window helper = XCreateSimpleWindow(terminal, DefaultRootWindow(terminal), 0, 0, 1, 1, 0, 0, 0);
  const Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 50, 50, 0, 0, 0);
  XSync(other, False);
  for (const Window owner : {inside, helper}) {
    XSetSelectionOwner(terminal, XA_PRIMARY, owner, CurrentTime);
    XSync(terminal, False);
    EXPECT_TRUE(desktop_->primary_held_by(shown));
    EXPECT_FALSE(desktop_->primary_held_by(elsewhere));
  }
  ASSERT_TRUE(desktop_->set_primary_text("ours", false).has_value());
  EXPECT_FALSE(desktop_->primary_held_by(shown));
  ASSERT_TRUE(desktop_->clear_primary().has_value());
  EXPECT_FALSE(desktop_->primary_held_by(shown));
  XCloseDisplay(other);
  XCloseDisplay(terminal);
}

TEST_F(ClipboardTest, ReadsAreSafeFromManyThreads) {
  ASSERT_TRUE(desktop_->set_clipboard_text("shared").has_value());
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto text = desktop_->clipboard_text();
        if (text && text->value_or("") == "shared") ++good;
        desktop_->clipboard_change_count();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace nimbrel::testing
