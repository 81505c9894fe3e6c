// Windows of other clients as the window manager (openbox) reports them.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/linux_desktop/desktop_fixture.h"

namespace nimbrel::testing {
namespace {

// Asks about windows by their place in the list from desktop_->windows(), where the front window
// comes first, so a smaller rank means nearer to the front.
class WindowsTest : public ManagedDesktopTest {
 protected:
  std::vector<WindowId> order() {
    std::vector<WindowId> ids;
    for (const auto& w : desktop_->windows()) ids.push_back(w.id);
    return ids;
  }
  // Position of `id` in the front-to-back list (npos when absent).
  std::size_t rank(WindowId id) {
    auto ids = order();
    auto it = std::find(ids.begin(), ids.end(), id);
    // npos is the largest value of its type, so an absent window compares as being behind all the
    // others.
    return it == ids.end() ? std::string::npos : static_cast<std::size_t>(it - ids.begin());
  }
};

TEST_F(WindowsTest, ListForegroundAndFocusFollowTheWindowManager) {
  TestWindow first(session_->display(), {.title = "First — ünïcode", .class_name = "FirstClass", .pid = 4242});
  ASSERT_TRUE(first.wait_shown(true));
  TestWindow second(session_->display(), {.title = "Second", .class_name = "SecondClass", .pid = 4343, .x = 200, .y = 150});
  ASSERT_TRUE(second.wait_shown(true));

  // The newest window comes up in front with focus.
  ASSERT_TRUE(desktop_->focus_window(second.id(), false).has_value());
  // Focus and stacking are changed by the window manager some time after the request, so both are
  // polled for and not checked once.
  ASSERT_TRUE(eventually([&] { return desktop_->foreground_window() == second.id(); }));
  // The second condition is needed because a missing first window would rank as npos and satisfy
  // the comparison by itself.
  ASSERT_TRUE(eventually([&] { return rank(second.id()) < rank(first.id()) && rank(first.id()) != std::string::npos; }));

  auto info = desktop_->window_info(first.id());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->title, "First — ünïcode");
  EXPECT_EQ(info->class_name, "FirstClass");
  EXPECT_EQ(info->pid, 4242u);
  EXPECT_TRUE(info->visible);
  EXPECT_FALSE(info->minimized);
  EXPECT_FALSE(info->cloaked);
  EXPECT_FALSE(info->tool_window);
  EXPECT_FALSE(info->has_owner);
  // The frame is part of the window: at least the client's size.
  EXPECT_GE(info->bounds.width, 120u);
  // Only a lower bound, since the window manager's frame adds to the client's 120 by 90.
  EXPECT_GE(info->bounds.height, 90u);

  ASSERT_TRUE(desktop_->focus_window(first.id(), false).has_value());
  ASSERT_TRUE(eventually([&] { return desktop_->foreground_window() == first.id(); }));
  // No check for npos here: the first window can only rank lower than the second if it is in the
  // list.
  ASSERT_TRUE(eventually([&] { return rank(first.id()) < rank(second.id()); }));

  // The point in the middle of a window finds it.
  info = desktop_->window_info(first.id());
  // Dividing by 2.0 keeps the half of an odd size: a width of 121 gives 60.5 and not 60.
  const ScreenPoint middle{info->bounds.x + info->bounds.width / 2.0, info->bounds.y + info->bounds.height / 2.0};
  EXPECT_EQ(desktop_->window_at(middle), std::optional<WindowId>(first.id()));
  // A point outside the screen gives no window, and that is an empty answer.
  EXPECT_EQ(desktop_->window_at({-50, -50}), std::nullopt);

  // An id that belongs to no window must give an error from both calls.
  EXPECT_FALSE(desktop_->focus_window(0x7ffffff0, false).has_value());
  EXPECT_FALSE(desktop_->window_info(0x7ffffff0).has_value());
}

TEST_F(WindowsTest, MinimizeAndRestore) {
  TestWindow window(session_->display(), {.title = "Shy", .class_name = "Shy"});
  ASSERT_TRUE(window.wait_shown(true));
  ASSERT_TRUE(desktop_->set_window_minimized(window.id(), true).has_value());
  ASSERT_TRUE(eventually([&] {
    auto info = desktop_->window_info(window.id());
    return info && info->minimized;
  }));
  auto info = desktop_->window_info(window.id());
  EXPECT_TRUE(info->visible);  // still listed, as a minimized window is
  EXPECT_NE(rank(window.id()), std::string::npos);
  // The bounds are still reported while the window is minimized, but a point inside them must not
  // find it, as it is not on the screen.
  EXPECT_EQ(desktop_->window_at({info->bounds.x + 5.0, info->bounds.y + 5.0}), std::nullopt);

  // Focusing must also bring the window back from its minimized state, so the wait below asks for
  // both at once.
  ASSERT_TRUE(desktop_->focus_window(window.id(), true).has_value());
  ASSERT_TRUE(eventually([&] {
    auto now = desktop_->window_info(window.id());
    return now && !now->minimized && desktop_->foreground_window() == window.id();
  }));
}

TEST_F(WindowsTest, PalettesAndOwnedWindowsAreMarked) {
  TestWindow main(session_->display(), {.title = "Main", .class_name = "App"});
  ASSERT_TRUE(main.wait_shown(true));
  TestWindow palette(session_->display(), {.title = "Palette", .class_name = "App", .utility = true});
  TestWindow dialog(session_->display(), {.title = "Dialog", .class_name = "App", .transient_for = main.id()});
  ASSERT_TRUE(palette.wait_shown(true));
  ASSERT_TRUE(dialog.wait_shown(true));
  auto windows = desktop_->windows();
  // The pointers it returns lead into `windows`, a single snapshot taken after all three were
  // shown, so that list must stay unchanged while they are used.
  auto find = [&](WindowId id) -> const WindowInfo* {
    for (const auto& w : windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  };
  ASSERT_NE(find(main.id()), nullptr);
  ASSERT_NE(find(palette.id()), nullptr);
  ASSERT_NE(find(dialog.id()), nullptr);
  EXPECT_FALSE(find(main.id())->tool_window);
  EXPECT_TRUE(find(palette.id())->tool_window);
  EXPECT_TRUE(find(dialog.id())->has_owner);
  EXPECT_FALSE(find(main.id())->has_owner);
}

TEST_F(WindowsTest, ProcessImageIsTheProgramPath) {
  // The test's own process is one whose program path can be read independently, through
  // /proc/self/exe.
  auto image = desktop_->process_image(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(*image, std::filesystem::read_symlink("/proc/self/exe").string());
  // Far above the highest process id Linux gives out, so no such process can exist.
  EXPECT_FALSE(desktop_->process_image(0x7ffffff0).has_value());
}

// Without a window manager the root's mapped children stand in.
class BareWindowsTest : public DesktopTest {};

TEST_F(BareWindowsTest, WithoutWindowManagerTheTopLevelWindowsAreListed) {
  TestWindow window(session_->display(), {.title = "Bare", .class_name = "Bare", .pid = 77});
  ASSERT_TRUE(window.wait_shown(false));
  auto windows = desktop_->windows();
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.id == window.id(); });
  ASSERT_NE(it, windows.end());
  EXPECT_EQ(it->title, "Bare");
  EXPECT_EQ(it->pid, 77u);
  // Exact here, unlike under a window manager, because no frame is put around the window.
  EXPECT_EQ(it->bounds, (Rect{50, 50, 120, 90}));
  ASSERT_TRUE(desktop_->focus_window(window.id(), false).has_value());
  // Checked once without polling: with no window manager in between, the focus must be in place
  // when focus_window returns.
  EXPECT_EQ(desktop_->foreground_window(), std::optional<WindowId>(window.id()));
  // The window covers x from 50 up to 170 and y from 50 up to 140, so this point lies inside it.
  EXPECT_EQ(desktop_->window_at({60, 60}), std::optional<WindowId>(window.id()));
}

}  // namespace
}  // namespace nimbrel::testing
