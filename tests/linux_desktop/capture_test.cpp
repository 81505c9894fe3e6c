// Monitors as RandR reports them, and captures whose pixels are the screen's.

#include <unistd.h>

#include <future>
#include <optional>

#include "tests/linux_desktop/desktop_fixture.h"

// Xlib after the test framework: its macros (None, Bool) clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace nimbrel::testing {
namespace {

// One pixel as red, green, blue, alpha, whatever the image's byte order.
std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  if (image.layout == PixelLayout::bgrx) return {image.pixels[at + 2], image.pixels[at + 1], image.pixels[at], 255};
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

using Rgba = std::array<std::uint8_t, 4>;

class CaptureTest : public DesktopTest {};

TEST_F(CaptureTest, OneScreenIsOnePrimaryMonitorAndItsPixelsAreCaptured) {
  auto monitors = desktop_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 640, 480}));
  EXPECT_EQ(monitors[0].work_area, (Rect{0, 0, 640, 480}));
  EXPECT_DOUBLE_EQ(monitors[0].scale_factor, 1.0);

  // Three known colours at known places (unmanaged windows stay where put).
  TestWindow red(session_->display(), {.x = 10, .y = 20, .width = 30, .height = 20, .rgb = 0xFF0000, .override_redirect = true});
  TestWindow green(session_->display(), {.x = 600, .y = 440, .width = 40, .height = 40, .rgb = 0x00FF00, .override_redirect = true});
  TestWindow mixed(session_->display(), {.x = 300, .y = 200, .width = 5, .height = 5, .rgb = 0x123456, .override_redirect = true});
  ASSERT_TRUE(red.wait_shown(false));
  ASSERT_TRUE(green.wait_shown(false));
  ASSERT_TRUE(mixed.wait_shown(false));

  RgbaImage image;
  ASSERT_TRUE(eventually([&] {
    auto captured = desktop_->capture_monitor(monitors[0], {});
    if (!captured) return false;
    image = std::move(*captured);
    return pixel(image, 639, 479) == Rgba{0, 255, 0, 255};
  }));
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 480u);
  EXPECT_EQ(image.pixels.size(), 640u * 480u * 4u);
  // A 24-bit true-colour screen is handed over in the server's byte order.
  EXPECT_EQ(image.layout, PixelLayout::bgrx);
  struct Case {
    std::uint32_t x, y;
    Rgba rgba;
  };
  for (const Case& c : {Case{10, 20, {255, 0, 0, 255}}, Case{39, 39, {255, 0, 0, 255}}, Case{600, 440, {0, 255, 0, 255}},
                        Case{302, 202, {0x12, 0x34, 0x56, 255}}}) {
    EXPECT_EQ(pixel(image, c.x, c.y), c.rgba) << c.x << "," << c.y;
  }
  EXPECT_NE(pixel(image, 40, 20), (Rgba{255, 0, 0, 255}));  // just outside

  // A second capture of the same size reuses the kept segment and sees the
  // screen as it is now.
  TestWindow cover(session_->display(), {.x = 10, .y = 20, .width = 30, .height = 20, .rgb = 0x0000FF, .override_redirect = true});
  ASSERT_TRUE(cover.wait_shown(false));
  ASSERT_TRUE(eventually([&] {
    auto again = desktop_->capture_monitor(monitors[0], {});
    return again && pixel(*again, 10, 20) == Rgba{0, 0, 255, 255};
  }));

  Monitor off_screen = monitors[0];
  off_screen.bounds = Rect{700, 0, 100, 100};
  EXPECT_FALSE(desktop_->capture_monitor(off_screen, {}).has_value());
}

// While the held screen is copied out, the desktop answers other threads:
// the shell places the overlay meanwhile. The pixels are the screen's as it
// was when held, whatever is drawn during `held`.
TEST_F(CaptureTest, TheDesktopAnswersOtherCallsWhileTheCaptureIsHeld) {
  auto monitors = desktop_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  TestWindow red(session_->display(), {.x = 10, .y = 20, .width = 30, .height = 20, .rgb = 0xFF0000, .override_redirect = true});
  ASSERT_TRUE(red.wait_shown(false));
  ASSERT_TRUE(eventually([&] {
    auto captured = desktop_->capture_monitor(monitors[0], {});
    return captured && pixel(*captured, 10, 20) == Rgba{255, 0, 0, 255};
  }));

  bool answered = false;
  auto captured = desktop_->capture_monitor(monitors[0], [&] {
    TestWindow cover(session_->display(), {.x = 10, .y = 20, .width = 30, .height = 20, .rgb = 0x0000FF, .override_redirect = true});
    EXPECT_TRUE(cover.wait_shown(false));
    auto other = std::async(std::launch::async, [&] { return desktop_->monitors().size(); });
    answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready && other.get() == 1u;
  });
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_TRUE(answered);
  EXPECT_EQ(pixel(*captured, 10, 20), (Rgba{255, 0, 0, 255}));
}

// Two RandR monitors side by side: each is listed with its own bounds and a
// capture of the second starts at its own left edge.
TEST_F(CaptureTest, EachRandrMonitorIsCapturedFromItsOwnOrigin) {
  Display* d = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const double mm_per_px = 0.26;
  auto add_monitor = [&](const char* name, int x, bool primary) {
    XRRMonitorInfo info{};
    info.name = XInternAtom(d, name, False);
    info.primary = primary;
    info.automatic = False;
    info.x = x;
    info.y = 0;
    info.width = 320;
    info.height = 480;
    info.mwidth = int(320 * mm_per_px);
    info.mheight = int(480 * mm_per_px);
    info.noutput = 0;
    info.outputs = nullptr;
    XRRSetMonitor(d, root, &info);
  };
  add_monitor("LEFT", 0, true);
  add_monitor("RIGHT", 320, false);
  XSync(d, False);

  TestWindow blue(session_->display(), {.x = 330, .y = 10, .width = 20, .height = 20, .rgb = 0x0000FF, .override_redirect = true});
  ASSERT_TRUE(blue.wait_shown(false));

  std::vector<Monitor> monitors;
  ASSERT_TRUE(eventually([&] {
    monitors = desktop_->monitors();
    return monitors.size() >= 2;
  }));
  const Monitor* right = nullptr;
  for (const auto& m : monitors) {
    if (m.name == "RIGHT") right = &m;
  }
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->bounds, (Rect{320, 0, 320, 480}));
  EXPECT_FALSE(right->primary);
  EXPECT_EQ(monitors.front().name, "LEFT");  // the primary one comes first
  const std::size_t index = static_cast<std::size_t>(right - monitors.data());
  RgbaImage image;
  ASSERT_TRUE(eventually([&] {
    auto captured = desktop_->capture_monitor(monitors[index], {});
    if (!captured) return false;
    image = std::move(*captured);
    return pixel(image, 10, 10) == Rgba{0, 0, 255, 255};
  }));
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.height, 480u);
  EXPECT_EQ(pixel(image, 29, 29), (Rgba{0, 0, 255, 255}));
  EXPECT_NE(pixel(image, 30, 30), (Rgba{0, 0, 255, 255}));
  XCloseDisplay(d);
}

// The window manager's work area (its panels' struts) narrows the monitor's.
class ManagedCaptureTest : public ManagedDesktopTest {};

TEST_F(ManagedCaptureTest, WorkAreaLeavesOutAPanel) {
  // A dock that reserves the top 30 pixels, as a panel does.
  Display* d = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(d, nullptr);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x333333;
  const Window panel = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 640, 30, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel, &attributes);
  const long dock = static_cast<long>(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False));
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  const long strut[12] = {0, 0, 30, 0, 0, 0, 0, 0, 0, 639, 0, 0};
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  XMapWindow(d, panel);
  XSync(d, False);
  std::vector<Monitor> monitors;
  EXPECT_TRUE(eventually([&] {
    monitors = desktop_->monitors();
    return monitors.size() == 1 && monitors[0].work_area == (Rect{0, 30, 640, 450});
  }));
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 640, 480}));
  XCloseDisplay(d);
}

// The program's own windows never reach a picture of the screen: where one
// shows, the capture is grey; a window of another program in front of it
// stays in the picture.
TEST_F(ManagedCaptureTest, OurOwnWindowsAreLeftOutOfTheCapture) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  TestWindow ours(session_->display(), {.title = "ours", .pid = own, .x = 40, .y = 40, .width = 300, .height = 200,
                                        .rgb = 0xFF0000});
  ASSERT_TRUE(ours.wait_shown(true));
  TestWindow other(session_->display(), {.title = "other", .pid = 4242, .x = 200, .y = 150, .width = 200,
                                         .height = 150, .rgb = 0x0000FF});
  ASSERT_TRUE(other.wait_shown(true));
  const auto monitors = desktop_->monitors();
  ASSERT_EQ(monitors.size(), 1u);

  // Where the window manager put them, and which is in front.
  std::optional<WindowInfo> mine, theirs;
  bool theirs_in_front = false;
  ASSERT_TRUE(eventually([&] {
    const auto listed = desktop_->windows();
    mine.reset();
    theirs.reset();
    for (const auto& w : listed) {
      if (w.id == ours.id()) mine = w;
      if (w.id == other.id()) {
        theirs = w;
        theirs_in_front = !mine.has_value();
      }
    }
    return mine && theirs && mine->bounds.width >= 300 && theirs->bounds.width >= 200;
  }));
  RgbaImage image;
  ASSERT_TRUE(eventually([&] {
    auto captured = desktop_->capture_monitor(monitors[0], {});
    if (!captured) return false;
    image = std::move(*captured);
    const auto& t = theirs->bounds;
    return pixel(image, t.x + t.width / 2 + 20, t.y + t.height / 2 + 20) == Rgba{0, 0, 255, 255};
  }));
  std::size_t red = 0, grey = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto p = pixel(image, x, y);
      if (p == Rgba{255, 0, 0, 255}) ++red;
      if (p == Rgba{0x80, 0x80, 0x80, 255}) ++grey;
    }
  }
  EXPECT_EQ(red, 0u) << "a pixel of our window is in the picture";
  // Our whole frame is grey, less what the other window covers.
  const auto& m = mine->bounds;
  EXPECT_EQ(pixel(image, m.x, m.y), (Rgba{0x80, 0x80, 0x80, 255}));
  EXPECT_GE(grey, std::size_t{m.width} * m.height / 2);
  // Where the two overlap, the front one decides.
  const std::int32_t both_x = theirs->bounds.x + 5;
  const std::int32_t both_y = theirs->bounds.y + 30;
  ASSERT_LT(both_x, m.x + static_cast<std::int32_t>(m.width));
  ASSERT_LT(both_y, m.y + static_cast<std::int32_t>(m.height));
  const Rgba front = theirs_in_front ? Rgba{0, 0, 255, 255} : Rgba{0x80, 0x80, 0x80, 255};
  EXPECT_EQ(pixel(image, both_x, both_y), front);
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

// Menus, tooltips and drop-down lists of our windows are unmanaged windows
// that no window manager lists; they are left out of the picture too, while
// another program's unmanaged window in front of one stays in it. With and
// without a window manager.
void expect_our_unmanaged_windows_left_out(Desktop& desktop, const std::string& display, bool managed) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  TestWindow ours(display, {.title = "ours", .pid = own, .x = 40, .y = 40, .width = 200, .height = 150,
                            .rgb = 0xFF0000});
  ASSERT_TRUE(ours.wait_shown(managed));
  TestWindow menu(display, {.title = "menu", .pid = own, .x = 300, .y = 200, .width = 150, .height = 120,
                            .rgb = 0x00FF00, .override_redirect = true});
  ASSERT_TRUE(menu.wait_shown(false));
  TestWindow tip(display, {.title = "tip", .pid = 4242, .x = 320, .y = 220, .width = 30, .height = 30,
                           .rgb = 0x0000FF, .override_redirect = true});
  ASSERT_TRUE(tip.wait_shown(false));
  const auto monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);

  RgbaImage image;
  ASSERT_TRUE(eventually([&] {
    auto captured = desktop.capture_monitor(monitors[0], {});
    if (!captured) return false;
    image = std::move(*captured);
    return pixel(image, 330, 230) == Rgba{0, 0, 255, 255};  // the other program's window is drawn
  }));
  std::size_t red = 0, green = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto p = pixel(image, x, y);
      if (p == Rgba{255, 0, 0, 255}) ++red;
      if (p == Rgba{0, 255, 0, 255}) ++green;
    }
  }
  EXPECT_EQ(red, 0u) << "a pixel of our window is in the picture";
  EXPECT_EQ(green, 0u) << "a pixel of our menu is in the picture";
  EXPECT_EQ(pixel(image, 400, 300), (Rgba{0x80, 0x80, 0x80, 255}));
  EXPECT_EQ(pixel(image, 330, 230), (Rgba{0, 0, 255, 255}));
}

TEST_F(CaptureTest, OurUnmanagedWindowsAreLeftOutOfTheCapture) {
  expect_our_unmanaged_windows_left_out(*desktop_, session_->display(), false);
}

class ManagedOwnCaptureTest : public ManagedDesktopTest {};

TEST_F(ManagedOwnCaptureTest, OurUnmanagedWindowsAreLeftOutOfTheCapture) {
  expect_our_unmanaged_windows_left_out(*desktop_, session_->display(), true);
}

}  // namespace
}  // namespace nimbrel::testing
