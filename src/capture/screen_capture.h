#pragma once
// Screenshots for the model: capture a whole display and turn it into base64
// JPEG text (quality 75, neither side above 2560 pixels). For a shake the two
// steps are separate, so the capture can happen before the overlay shows and
// the encoding afterwards on a worker; the agent loop's screenshot tool does
// both in one call for the primary display and also learns the JPEG's size.
//
// Nothing here keeps state or takes a lock; any thread may call it. Every
// failure ends in nullopt; progress and fallbacks go to standard error under
// "[screenshot]".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/types.h"

namespace nimbrel {

// Width, height and tightly packed RGBA rows, top to bottom.
using CapturedImage = RgbaImage;

// One display as the desktop lists it, in the coordinates of pointer positions.
struct DisplayGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale_factor = 1.0f;
};

struct EncodedScreenshot {
  std::string image_b64;
  std::uint32_t width = 0;   // the JPEG's own pixel size
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kMaxScreenshotSide = 2560;
inline constexpr int kScreenshotJpegQuality = 75;

// Whether a captured image fails to show the desktop: on a Wayland session
// an X11 program reads all black where the desktop and its native windows
// are, so an all-black capture there is no picture of the screen and counts
// as a failed capture. On X11 every image counts. Only the three colour
// bytes of each pixel are read, whatever their order.
bool capture_misses_desktop(SessionKind session, const CapturedImage& image);

// The displays of the desktop, in its order.
std::vector<DisplayGeometry> list_displays(Desktop& desktop);

// Whether the display holds (px, py): directly, or after scaling both the
// display and the point by its scale factor.
bool display_matches(const DisplayGeometry& display, std::int32_t px, std::int32_t py);

// The whole display under (x, y). `radius` has no effect. Falls back to any
// display that matches the point, then to the first display. `held`, when
// given, is called as soon as the captured display's content is held, before
// its pixels are copied out, which wait for it to return (see
// Desktop::capture_monitor); it is not called when no display could be
// captured.
std::optional<CapturedImage> capture_display_at(Desktop& desktop, std::int32_t x, std::int32_t y,
                                                std::int32_t radius, const std::function<void()>& held = {});

// The size that an image larger than the limit is scaled towards (the figure
// that is logged); nullopt when it needs no scaling.
std::optional<PhysicalSize> screenshot_target_size(std::uint32_t width, std::uint32_t height);

// Base64 (standard alphabet, padded) of the image as a quality-75 JPEG,
// scaled down to fit the limit when needed.
std::optional<std::string> encode_jpeg_base64(CapturedImage image);

// The display holding (0, 0), captured and encoded, with the JPEG's size.
std::optional<EncodedScreenshot> capture_primary_screenshot(Desktop& desktop);

}  // namespace nimbrel
