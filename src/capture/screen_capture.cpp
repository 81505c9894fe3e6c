/*
 * Captures one display and turns its pixels into base64 JPEG text. Both capture paths list the
 * monitors once, then try the display holding the point, the displays that match it directly or
 * after scaling, and last the first display. That one listing also carries the flag that stops
 * further tries once the desktop proves hidden. The pixels then pass a size check, and encoding
 * shrinks them first when a side exceeds the limit.
 */
#include "capture/screen_capture.h"

#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include "base/base64.h"
#include "base/log.h"
#include "capture/image_resize.h"
#include "capture/jpeg.h"

namespace nimbrel {

namespace {

constexpr std::string_view kArea = "screenshot";

// A float product truncated toward zero into 32 bits, saturating; NaN is 0.
std::int32_t trunc_i32(float v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^31 because the largest int32 has no exact float form. Casting a float outside
  // the range is undefined, so both ends and NaN are handled before the cast.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint32_t trunc_u32(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Half-open on both axes, so adjacent displays never both hold a point: x = 0 with w = 1920 covers
// 0 to 1919. The 64-bit parameters keep x + w from overflowing.
bool contains(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t px, std::int64_t py) {
  return x <= px && px < x + w && y <= py && py < y + h;
}

// The first display whose rectangle holds the point: the desktop's own
// display-from-point lookup, with no fallback.
std::optional<std::size_t> display_from_point(const std::vector<DisplayGeometry>& displays, std::int32_t px,
                                              std::int32_t py) {
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (contains(d.x, d.y, d.width, d.height, px, py)) return i;
  }
  return std::nullopt;
}

// The desktop's monitors, listed once per capture, and the same displays as
// the capture rules see them.
struct Listing {
  // Both vectors have the same order and length, so an index found in `displays` also picks the
  // monitor to capture.
  std::vector<Monitor> monitors;
  std::vector<DisplayGeometry> displays;
  // Set by a capture that showed the session hides the desktop (a Wayland
  // session): no other display can do better, and trying one after the
  // overlay is shown would picture the overlay alone.
  bool desktop_hidden = false;
};

DisplayGeometry geometry_of(const Monitor& m) {
  return DisplayGeometry{m.bounds.x, m.bounds.y, m.bounds.width, m.bounds.height,
                         static_cast<float>(m.scale_factor)};
}

Listing list_once(Desktop& desktop) {
  Listing out;
  out.monitors = desktop.monitors();
  for (const auto& m : out.monitors) out.displays.push_back(geometry_of(m));
  return out;
}

std::optional<CapturedImage> grab(Desktop& desktop, Listing& listing, std::size_t index,
                                  const std::function<void()>& held = {}) {
  if (listing.desktop_hidden) return std::nullopt;
  auto captured = desktop.capture_monitor(listing.monitors[index], held);
  if (!captured) return std::nullopt;
  // One all-black image marks the whole listing, so the callers' later fallbacks return at once
  // without another capture.
  if (capture_misses_desktop(desktop.session_kind(), *captured)) {
    log_line(kArea, "all black on a Wayland session: the desktop cannot be seen from X11");
    listing.desktop_hidden = true;
    return std::nullopt;
  }
  return std::move(*captured);
}

// The captured buffer as an image of its stated size; nullopt when the size
// overflows or needs more bytes than the buffer has.
std::optional<CapturedImage> rebuild(CapturedImage image) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(image.width), std::size_t{4}, &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<std::size_t>(image.height), &bytes) || bytes > image.pixels.size()) {
    return std::nullopt;
  }
  image.pixels.resize(bytes);
  return image;
}

enum class SearchLog { quiet, noisy };

// Every display that matches the point, in order, until one capture works.
std::optional<CapturedImage> search_displays(Desktop& desktop, Listing& listing, std::int32_t px,
                                             std::int32_t py, SearchLog logging,
                                             const std::function<void()>& held = {}) {
  const auto& displays = listing.displays;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (!display_matches(displays[i], px, py)) continue;
    if (auto image = grab(desktop, listing, i, held)) {
      if (logging == SearchLog::noisy) {
        log_line(kArea, "captured via bounds match on screen {}×{}", displays[i].width, displays[i].height);
      }
      return image;
    }
  }
  return std::nullopt;
}

}  // namespace

bool capture_misses_desktop(SessionKind session, const CapturedImage& image) {
  if (session != SessionKind::wayland) return false;
  const auto& p = image.pixels;
  // Stepping by 4 skips the fourth byte, so opaque black still counts as black. An image with no
  // pixels never enters the loop and counts as missing the desktop.
  for (std::size_t i = 0; i + 3 <= p.size(); i += 4) {
    if ((p[i] | p[i + 1] | p[i + 2]) != 0) return false;
  }
  return true;
}

std::vector<DisplayGeometry> list_displays(Desktop& desktop) {
  return list_once(desktop).displays;
}

bool display_matches(const DisplayGeometry& d, std::int32_t px, std::int32_t py) {
  if (contains(d.x, d.y, d.width, d.height, px, py)) return true;
  const float s = d.scale_factor;
  // Each value is truncated on its own, so the scaled test can differ from the direct one near an
  // edge. At scale 1.5, x = -1 with width 2 becomes -1 with width 3, which takes in point 1
  // (scaled to 1) although the direct test refuses it.
  const auto sx = trunc_i32(s * static_cast<float>(d.x));
  const auto sy = trunc_i32(s * static_cast<float>(d.y));
  const auto sw = trunc_i32(s * static_cast<float>(d.width));
  const auto sh = trunc_i32(s * static_cast<float>(d.height));
  return contains(sx, sy, sw, sh, trunc_i32(s * static_cast<float>(px)), trunc_i32(s * static_cast<float>(py)));
}

std::optional<CapturedImage> capture_display_at(Desktop& desktop, std::int32_t x, std::int32_t y,
                                                std::int32_t /*radius*/, const std::function<void()>& held) {
  auto listing = list_once(desktop);
  std::optional<CapturedImage> image;
  if (auto index = display_from_point(listing.displays, x, y)) image = grab(desktop, listing, *index, held);
  // This search can try the same display again, since a direct hit matches here too. The last
  // fallback below ignores the point altogether.
  if (!image) image = search_displays(desktop, listing, x, y, SearchLog::quiet, held);
  if (!image && !listing.displays.empty()) image = grab(desktop, listing, 0, held);
  if (!image) return std::nullopt;
  auto rebuilt = rebuild(std::move(*image));
  if (!rebuilt) return std::nullopt;
  log_line(kArea, "raw pixel grab: {}×{}", rebuilt->width, rebuilt->height);
  return rebuilt;
}

std::optional<PhysicalSize> screenshot_target_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxScreenshotSide && height <= kMaxScreenshotSide) return std::nullopt;
  // The longer side sets the factor: 3840×2160 gives 2560×1440. A very thin image can truncate to
  // 0, as a height of 1 does at a width of 10000, so each side is raised to at least 1.
  const float s = static_cast<float>(kMaxScreenshotSide) / static_cast<float>(std::max(width, height));
  auto tw = trunc_u32(static_cast<float>(width) * s);
  auto th = trunc_u32(static_cast<float>(height) * s);
  return PhysicalSize{tw == 0 ? 1 : tw, th == 0 ? 1 : th};
}

std::optional<std::string> encode_jpeg_base64(CapturedImage image) {
  // A buffer shorter than its stated size is never read past its end.
  auto checked = rebuild(std::move(image));
  // A zero side needs no bytes and so passes rebuild; it has to be turned away here.
  if (!checked || checked->width == 0 || checked->height == 0) {
    log_line(kArea, "JPEG encoding failed");
    return std::nullopt;
  }
  const CapturedImage& source = *checked;

  Result<std::string> jpeg;
  if (auto target = screenshot_target_size(source.width, source.height)) {
    log_line(kArea, "large display ({}×{}) → resizing to {}×{}", source.width, source.height, target->width,
             target->height);
    // The target serves as a box, not as the final size, so the JPEG can be smaller than the
    // logged figure. For 5120×2881 the target is 2560×1440, the height ratio 1440/2881 is the
    // smaller one, and the result is 2559×1440.
    const auto size = fit_inside(source.width, source.height, target->width, target->height);
    const auto packed = resize_pixels(source, size.width, size.height);
    jpeg = encode_jpeg(packed, size.width, size.height, jpeg_input(source.layout, true), kScreenshotJpegQuality);
  } else {
    // The encoder reads the captured pixels as they are and skips the fourth
    // byte: the same as converting to RGB first.
    jpeg = encode_jpeg(source.pixels, source.width, source.height, jpeg_input(source.layout, false),
                       kScreenshotJpegQuality);
  }
  if (!jpeg) {
    log_line(kArea, "JPEG encoding failed");
    return std::nullopt;
  }
  const std::size_t n = jpeg->size();
  // Base64 turns 3 bytes into 4, so n * 4 / 3072 is its length in KB: 300000 bytes log as about
  // 390.
  log_line(kArea, "JPEG ready: {} bytes (~{} KB base64)", n, n * 4 / 3072);
  return base64_encode(*jpeg, kBase64Standard);
}

std::optional<EncodedScreenshot> capture_primary_screenshot(Desktop& desktop) {
  auto listing = list_once(desktop);
  std::optional<CapturedImage> image;
  if (auto index = display_from_point(listing.displays, 0, 0)) {
    image = grab(desktop, listing, *index);
    if (!image) log_line(kArea, "from_point({},{}).capture() failed", 0, 0);
  }
  if (!image) {
    log_line(kArea, "from_point failed; searching all screens for ({},{})", 0, 0);
    image = search_displays(desktop, listing, 0, 0, SearchLog::noisy);
  }
  if (!image) {
    log_line(kArea, "bounds search failed; falling back to first screen");
    if (!listing.displays.empty()) image = grab(desktop, listing, 0);
  }
  if (!image) {
    log_line(kArea, "ALL capture attempts failed — no screenshot will be sent");
    return std::nullopt;
  }
  log_line(kArea, "raw capture: {}×{} pixels", image->width, image->height);
  auto rebuilt = rebuild(std::move(*image));
  if (!rebuilt) {
    log_line(kArea, "from_raw failed (buffer size mismatch?)");
    return std::nullopt;
  }
  auto b64 = encode_jpeg_base64(std::move(*rebuilt));
  if (!b64) return std::nullopt;
  // The encoder returns only text and may have scaled the image, so the size is read back from the
  // JPEG's own header rather than taken from the capture.
  auto jpeg = base64_decode(*b64, kBase64Standard);
  if (!jpeg) return std::nullopt;
  auto size = jpeg_size(*jpeg);
  if (!size) return std::nullopt;
  return EncodedScreenshot{std::move(*b64), size->width, size->height};
}

}  // namespace nimbrel
