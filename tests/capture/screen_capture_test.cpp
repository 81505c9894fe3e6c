/*
 * Drives the screenshot path from choosing a display to the finished base64 JPEG, with a fake
 * desktop in place of real displays. The size and encoder tests work on images built in memory;
 * the CaptureTest fixture sets up monitors and planned capture failures, then reads from the
 * operation log which displays were captured. Log lines on standard error are part of what is
 * checked, so calls are wrapped in a stderr capture. Several tests rely on the JPEG being slightly
 * smaller than the size the log announces.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include <fmt/core.h>

#include "capture/image_resize.h"
#include "capture/jpeg.h"
#include "capture/screen_capture.h"
#include "platform/fake/fake_desktop.h"
#include "required_tool.h"

namespace nimbrel {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(rgba.begin(), rgba.end(), &image.pixels[i]);
  return image;
}

std::string decoded_jpeg(const std::string& b64) {
  auto bytes = base64_decode(b64, kBase64Standard);
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller goes on with an empty string.
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  return bytes.value_or("");
}

// Runs `command` and answers its standard output.
std::string run(const std::string& command) {
  std::string out;
  // pclose also waits for the command to end. Its exit status is not passed on, so a failing
  // command shows only through its output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 256> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

bool have_imagemagick() { return std::system("command -v identify >/dev/null 2>&1") == 0; }

class TempFile {
 public:
  // The name depends on the process id alone, so two objects alive at once in one process would
  // share a file. The test that uses this class keeps one per loop round.
  explicit TempFile(const std::string& bytes)
      : path_(std::filesystem::temp_directory_path() / ("nimbrel-capture-" + std::to_string(::getpid()) + ".jpg")) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // another program opens the path.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// ---- sizes --------------------------------------------------------------

struct SizeCase {
  std::uint32_t w, h;
  // The target size that the log announces, or nothing when the display is within the limit and
  // stays as it is.
  std::optional<PhysicalSize> logged;
  // The size the JPEG really has, after the image is fitted into the target with its aspect ratio
  // kept.
  PhysicalSize jpeg;
};

// The target cuts fractions off while the fit rounds. For 3000×2000 the target height is 1706.67,
// cut to 1706; fitting to that height scales by 0.853 and gives a width of 2559, not 2560. A side
// that would become 0 stays 1, as in 10000×1.
const SizeCase kSizeCases[] = {
    {2560, 1600, std::nullopt, {2560, 1600}},  {2561, 1600, PhysicalSize{2560, 1599}, {2559, 1599}},
    {2560, 2561, PhysicalSize{2559, 2560}, {2559, 2560}}, {2880, 1800, PhysicalSize{2560, 1600}, {2560, 1600}},
    {3000, 2000, PhysicalSize{2560, 1706}, {2559, 1706}}, {3440, 1440, PhysicalSize{2560, 1071}, {2559, 1071}},
    {3840, 2160, PhysicalSize{2560, 1440}, {2560, 1440}}, {5120, 2880, PhysicalSize{2560, 1440}, {2560, 1440}},
    {10000, 1, PhysicalSize{2560, 1}, {2560, 1}},
};

TEST(ScreenshotSize, LargeDisplaysAreScaledBelowTheLimit) {
  for (const auto& c : kSizeCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto target = screenshot_target_size(c.w, c.h);
    EXPECT_EQ(target, c.logged);
    const auto fitted = target ? fit_inside(c.w, c.h, target->width, target->height) : PhysicalSize{c.w, c.h};
    EXPECT_EQ(fitted, c.jpeg);
  }
}

TEST(EncodeJpegBase64, RealJpegHasTheScaledSizeAndTheLinesSayWhatHappened) {
  // These four are a display that is not scaled, two whose JPEG is a pixel narrower than the log
  // says, and a strip one pixel high.
  for (const auto& c : {kSizeCases[0], kSizeCases[1], kSizeCases[5], kSizeCases[8]}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    CaptureStderr();
    const auto b64 = encode_jpeg_base64(filled(c.w, c.h, {10, 200, 30, 255}));
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(b64.has_value());
    const std::string jpeg = decoded_jpeg(*b64);
    // Padded base64 has four characters for each started group of three bytes, so 10 bytes would
    // give 16 characters.
    EXPECT_EQ(b64->size(), 4 * ((jpeg.size() + 2) / 3));
    EXPECT_EQ(jpeg_size(jpeg), c.jpeg);

    std::string expected;
    if (c.logged) {
      expected += fmt::format("[screenshot] large display ({}×{}) → resizing to {}×{}\n", c.w, c.h, c.logged->width,
                              c.logged->height);
    }
    // The KB figure is the base64 size, 4/3 of the bytes, divided by 1024 and cut to a whole
    // number: 300000 bytes give 390.
    expected += fmt::format("[screenshot] JPEG ready: {} bytes (~{} KB base64)\n", jpeg.size(), jpeg.size() * 4 / 3072);
    EXPECT_EQ(err, expected);
  }
}

TEST(EncodeJpegBase64, QualityIs75AndColoursSurviveWhateverTheAlphaAndByteOrder) {
  if (!have_imagemagick()) NIMBREL_TOOL_MISSING("ImageMagick is not installed");
  // Left half pure red, right half pure blue, the fourth byte zero: alpha must
  // be dropped, not blended, and BGRX (as the X server hands out captures)
  // must come out in the same colours, resized or not.
  struct Case {
    PixelLayout layout;
    std::uint32_t width;  // 2600 is resized to 2560
  };
  // Both byte orders run at a width below the limit and at one above it, so the direct path and
  // the resizing path each see both layouts.
  for (const Case c : {Case{PixelLayout::rgba, 64}, Case{PixelLayout::bgrx, 64}, Case{PixelLayout::rgba, 2600},
                       Case{PixelLayout::bgrx, 2600}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.layout == PixelLayout::rgba ? "RGBA" : "BGRX", c.width));
    const bool bgrx = c.layout == PixelLayout::bgrx;
    // Red is 255, 0, 0 in RGBA order and 0, 0, 255 in BGRX order. Blue is the same pixel with its
    // first and third bytes exchanged.
    const std::array<std::uint8_t, 4> red{bgrx ? std::uint8_t{0} : std::uint8_t{255}, 0,
                                          bgrx ? std::uint8_t{255} : std::uint8_t{0}, 0};
    const std::array<std::uint8_t, 4> blue{red[2], 0, red[0], 0};
    RgbaImage image{c.width, 48, {}, c.layout};
    for (std::uint32_t y = 0; y < 48; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const auto& px = x < c.width / 2 ? red : blue;
        image.pixels.insert(image.pixels.end(), px.begin(), px.end());
      }
    }
    CaptureStderr();
    const auto b64 = encode_jpeg_base64(image);
    (void)GetCapturedStderr();
    ASSERT_TRUE(b64.has_value());
    TempFile file(decoded_jpeg(*b64));
    const auto size = fit_inside(c.width, 48, 2560, 2560);
    // The resized width is read from the JPEG because it can fall short of 2560. For 2600×48 the
    // target height is 47.3, cut to 47, and fitting to 47/48 gives a width of 2546. The
    // fit_inside() result above serves only as an upper bound.
    const std::uint32_t out_width = c.width > kMaxScreenshotSide ? jpeg_size(decoded_jpeg(*b64))->width : c.width;
    EXPECT_EQ(run("identify -format '%m %w %Q' '" + file.path() + "'"), fmt::format("JPEG {} 75", out_width));
    EXPECT_LE(out_width, size.width);
    // Each call starts ImageMagick once and prints one pixel as "r,g,b". In the format string,
    // doubled braces stand for literal ones, so the first term becomes p{8,24}.
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      return run(fmt::format("convert '{}' -format '%[fx:round(255*p{{{},{}}}.r)],%[fx:round(255*p{{{},{}}}.g)],"
                             "%[fx:round(255*p{{{},{}}}.b)]' info:",
                             file.path(), x, y, x, y, x, y));
    };
    int r = 0, g = 0, b = 0;
    // The samples lie eight pixels in from the left and right edges, far from the middle where red
    // meets blue. The margin of 15 leaves room for JPEG loss.
    ASSERT_EQ(std::sscanf(pixel(8, 24).c_str(), "%d,%d,%d", &r, &g, &b), 3);
    EXPECT_GE(r, 240);
    EXPECT_LE(g, 15);
    EXPECT_LE(b, 15);
    ASSERT_EQ(std::sscanf(pixel(out_width - 8, 24).c_str(), "%d,%d,%d", &r, &g, &b), 3);
    EXPECT_LE(r, 15);
    EXPECT_LE(g, 15);
    EXPECT_GE(b, 240);
  }
}

// The first buffer is one row short and the second image has no pixels. The third has sides of
// 2^31, so its byte count is 2^64, which wraps to 0 in 64 bits; a plain size comparison would then
// accept the 16 bytes.
TEST(EncodeJpegBase64, ImagesThatCannotBeEncodedGiveNone) {
  RgbaImage short_buffer{100, 100, std::vector<std::uint8_t>(100 * 99 * 4)};
  RgbaImage empty{0, 0, {}};
  RgbaImage overflowing{0x80000000u, 0x80000000u, std::vector<std::uint8_t>(16)};
  for (auto* image : {&short_buffer, &empty, &overflowing}) {
    CaptureStderr();
    EXPECT_FALSE(encode_jpeg_base64(*image).has_value());
    EXPECT_EQ(GetCapturedStderr(), "[screenshot] JPEG encoding failed\n");
  }
}

// ---- display choice ------------------------------------------------------

Monitor monitor(Rect bounds, double scale = 1.0) {
  Monitor m;
  m.name = "m";
  m.bounds = bounds;
  // The work area equals the bounds, so these monitors have no panels or docks.
  m.work_area = bounds;
  m.scale_factor = scale;
  return m;
}

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() : desktop(oplog) {}

  // Indexes of the monitors that were captured successfully, in order.
  std::vector<std::size_t> captured() const {
    std::vector<std::size_t> out;
    // The logged number is the display's position in the list given to set_monitors(), which is
    // what the expected values below refer to.
    for (const auto& e : oplog.entries("capture")) out.push_back(e["monitor"].get<std::size_t>());
    return out;
  }

  // The log must stay declared before the desktop, which receives it in the constructor: members
  // are built in the order of declaration and destroyed in reverse.
  OpLog oplog;
  FakeDesktop desktop;
};

TEST_F(CaptureTest, DisplayAtPointFallsBackToMatchesThenTheFirstDisplay) {
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    std::int32_t x, y;
    // The count decides how far the search gets. For a point on the second display, one failure
    // uses up the direct attempt, two also use up the search, and three use up the last resort,
    // the first display.
    int failures;  // captures that fail first
    std::vector<std::size_t> captured;
    std::optional<PhysicalSize> size;
  };
  const Rect primary{0, 0, 640, 400};
  const Rect left{-320, 0, 320, 200};  // a display left of the primary one
  const std::vector<Case> cases = {
      {"pointer on the secondary display", {monitor(primary), monitor(left)}, -100, 150, 0, {1}, PhysicalSize{320, 200}},
      {"in the gap below a shorter display", {monitor(primary), monitor(left)}, -100, 300, 0, {0},
       PhysicalSize{640, 400}},
      {"the display's capture fails once: the search retries it", {monitor(primary), monitor(left)}, -1, 0, 1, {1},
       PhysicalSize{320, 200}},
      {"every match fails: the first display", {monitor(primary), monitor(left)}, -1, 0, 2, {0},
       PhysicalSize{640, 400}},
      // Only the scaled test holds: trunc(0.5*0) = 0 lies in [trunc(0.5*1), +trunc(0.5*10)).
      {"a match after scaling", {monitor({-1000, 0, 500, 500}), monitor({1, 0, 10, 10}, 0.5)}, 0, 0, 0, {1},
       PhysicalSize{10, 10}},
      {"every capture fails", {monitor(primary), monitor(left)}, -1, 0, 3, {}, std::nullopt},
      {"no displays", {}, 0, 0, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all cases, so the log and any failures left over from the previous
    // case are cleared first.
    oplog.clear();
    desktop.set_monitors(c.monitors);
    desktop.failures().clear("capture");
    if (c.failures > 0) desktop.failures().set("capture", "refused", c.failures);
    CaptureStderr();
    const auto image = capture_display_at(desktop, c.x, c.y, 350);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(captured(), c.captured);
    ASSERT_EQ(image.has_value(), c.size.has_value());
    if (!image) {
      // This entry point stays silent when nothing could be captured, unlike
      // capture_primary_screenshot(), which logs every step.
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ((PhysicalSize{image->width, image->height}), *c.size);
    EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width) * image->height * 4);
    EXPECT_EQ(err, fmt::format("[screenshot] raw pixel grab: {}×{}\n", c.size->width, c.size->height));
  }
}

TEST_F(CaptureTest, PrimaryScreenshotReportsTheRealJpegSize) {
  // The display that holds (0, 0) is listed second, so taking the first entry would capture the
  // wrong one.
  desktop.set_monitors({monitor({-1920, 0, 1920, 1080}), monitor({0, 0, 3440, 1440})});
  CaptureStderr();
  const auto shot = capture_primary_screenshot(desktop);
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(captured(), std::vector<std::size_t>{1});
  // The target is 2560×1071 because 1071.6 is cut; 3440 × 1071/1440 is 2558.5, which rounds to
  // 2559.
  EXPECT_EQ(shot->width, 2559u);  // although the log says 2560
  EXPECT_EQ(shot->height, 1071u);
  EXPECT_EQ(jpeg_size(decoded_jpeg(shot->image_b64)), (PhysicalSize{2559, 1071}));
  EXPECT_TRUE(err.starts_with("[screenshot] raw capture: 3440×1440 pixels\n"
                              "[screenshot] large display (3440×1440) → resizing to 2560×1071\n"
                              "[screenshot] JPEG ready: "))
      << err;
}

TEST_F(CaptureTest, PrimaryScreenshotLogsEachFallback) {
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    int failures;
    std::vector<std::string> lines;  // the lines before "raw capture", or all of them
    std::vector<std::size_t> captured;
  };
  // The "from_point(0,0).capture() failed" line appears only when a display holds the point and
  // its capture fails. The cases without such a display begin with the search line instead.
  const std::vector<Case> cases = {
      {"the display at (0, 0) fails once",
       {monitor({0, 0, 320, 200}), monitor({320, 0, 100, 100})},
       1,
       {"[screenshot] from_point(0,0).capture() failed",
        "[screenshot] from_point failed; searching all screens for (0,0)",
        "[screenshot] captured via bounds match on screen 320×200", "[screenshot] raw capture: 320×200 pixels"},
       {0}},
      {"no display holds (0, 0)",
       {monitor({100, 100, 64, 32}), monitor({300, 100, 32, 32})},
       0,
       {"[screenshot] from_point failed; searching all screens for (0,0)",
        "[screenshot] bounds search failed; falling back to first screen", "[screenshot] raw capture: 64×32 pixels"},
       {0}},
      {"nothing can be captured",
       {monitor({0, 0, 64, 32})},
       3,
       {"[screenshot] from_point(0,0).capture() failed",
        "[screenshot] from_point failed; searching all screens for (0,0)",
        "[screenshot] bounds search failed; falling back to first screen",
        "[screenshot] ALL capture attempts failed — no screenshot will be sent"},
       {}},
      {"no displays",
       {},
       0,
       {"[screenshot] from_point failed; searching all screens for (0,0)",
        "[screenshot] bounds search failed; falling back to first screen",
        "[screenshot] ALL capture attempts failed — no screenshot will be sent"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oplog.clear();
    desktop.set_monitors(c.monitors);
    desktop.failures().clear("capture");
    if (c.failures > 0) desktop.failures().set("capture", "refused", c.failures);
    CaptureStderr();
    const auto shot = capture_primary_screenshot(desktop);
    const std::string err = GetCapturedStderr();
    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    // Only the beginning is compared, since a successful capture goes on to log the JPEG line with
    // its byte count.
    EXPECT_TRUE(err.starts_with(expected)) << err;
    EXPECT_EQ(captured(), c.captured);
    EXPECT_EQ(shot.has_value(), !c.captured.empty());
    if (shot) {
      // These displays are all below the size limit, so the screenshot has the size of the display
      // it came from.
      const auto& m = c.monitors[c.captured.front()].bounds;
      EXPECT_EQ((PhysicalSize{shot->width, shot->height}), (PhysicalSize{m.width, m.height}));
    }
  }
}

// On a Wayland session an X11 program reads black where the desktop is: such
// a capture is no screenshot, for a shake and for the screenshot tool alike,
// and the search goes on to the other displays. On X11 a black screen is a
// picture like any other.
TEST_F(CaptureTest, AllBlackOnAWaylandSessionIsNoScreenshot) {
  struct Case {
    std::string name;
    SessionKind session;
    // Red is the highest byte, so 0x010000FF is a red of 1 with full alpha: the smallest step away
    // from black already counts as a picture.
    std::uint32_t colour;  // RGBA of every captured pixel
    bool image;
  };
  const std::vector<Case> cases = {
      {"Wayland, all black", SessionKind::wayland, 0x000000FF, false},
      {"Wayland, black with no alpha either", SessionKind::wayland, 0x00000000, false},
      {"Wayland, a desktop that shows", SessionKind::wayland, 0x010000FF, true},
      {"X11, all black", SessionKind::x11, 0x000000FF, true},
  };
  // The point (-10, 10) used below lies on the second monitor and (0, 0) on the first, so the two
  // calls start from different displays and can be told apart in the log.
  desktop.set_monitors({monitor({0, 0, 64, 48}), monitor({-64, 0, 64, 48})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.set_session_kind(c.session);
    desktop.set_capture_colour(c.colour);
    oplog.clear();
    CaptureStderr();
    const auto at = capture_display_at(desktop, -10, 10, 350);
    const auto primary = capture_primary_screenshot(desktop);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(at.has_value(), c.image);
    EXPECT_EQ(primary.has_value(), c.image);
    // The message must appear exactly when there is no image, so a needless warning on X11 fails
    // as well.
    EXPECT_EQ(err.find("all black on a Wayland session") != std::string::npos, !c.image) << err;
    if (!c.image) {
      // The session hides every display alike: one capture each, no others.
      EXPECT_EQ(captured(), (std::vector<std::size_t>{1, 0}));
      EXPECT_NE(err.find("ALL capture attempts failed"), std::string::npos) << err;
    }
  }

  // The overlay shows once the first capture holds the screen; a second try
  // on a Wayland session would picture the overlay alone (not black), and
  // send that as the screen.
  desktop.set_session_kind(SessionKind::wayland);
  desktop.set_capture_colour(0x000000FF);
  oplog.clear();
  CaptureStderr();
  // The callback turns later captures light grey, as an overlay would. The first capture must
  // already be black and refused by then, and any second one would wrongly yield an image.
  const auto at = capture_display_at(desktop, -10, 10, 350, [&] { desktop.set_capture_colour(0xF0F0F0FF); });
  (void)GetCapturedStderr();
  EXPECT_FALSE(at.has_value());
  EXPECT_EQ(captured(), std::vector<std::size_t>{1});
}

TEST(CaptureMissesDesktop, ReadsOnlyTheColourBytesOfEveryPixel) {
  CapturedImage black{2, 2, std::vector<std::uint8_t>(16, 0)};
  // Bytes 3, 7, 11 and 15 are the fourth bytes of the four pixels. Setting them to FF must not
  // make the image count as lit.
  for (std::size_t i = 3; i < 16; i += 4) black.pixels[i] = 0xFF;
  EXPECT_TRUE(capture_misses_desktop(SessionKind::wayland, black));
  EXPECT_FALSE(capture_misses_desktop(SessionKind::x11, black));
  // Offsets 0 to 2 are the three colours of the first pixel, and 12 and 14 belong to the last one.
  // A scan that skips a channel or stops early would miss one of them.
  for (std::size_t byte : {0u, 1u, 2u, 12u, 14u}) {
    SCOPED_TRACE(byte);
    auto lit = black;
    lit.pixels[byte] = 1;
    EXPECT_FALSE(capture_misses_desktop(SessionKind::wayland, lit));
  }
}

}  // namespace
}  // namespace nimbrel
