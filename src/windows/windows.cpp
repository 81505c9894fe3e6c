/*
 * Places, shows, hides and resizes the overlay, welcome and settings windows through the app's
 * shell. The position functions only calculate: they take monitor rectangles and a point or
 * height, work in 64 bits and saturate the result to 32. The window functions pass them what the
 * shell reports and mostly ignore failed shell calls, so a window operation that does not succeed
 * is simply skipped. The sign-in test lives in the app's managed state and decides whether the
 * settings or the welcome window opens.
 */
#include "windows/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace nimbrel {

namespace {

constexpr std::string_view kOverlay = "overlay";
constexpr std::string_view kWelcome = "welcome";
constexpr std::string_view kSettings = "settings";

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The right and bottom edges are excluded: a monitor at 0 with width 1920 holds 1919 but not 1920,
// so side-by-side monitors do not both claim a point.
bool contains(const Rect& r, std::int64_t x, std::int64_t y) {
  return x >= r.x && x < static_cast<std::int64_t>(r.x) + r.width && y >= r.y &&
         y < static_cast<std::int64_t>(r.y) + r.height;
}

// A scale factor that can be multiplied with; anything unusable counts as 1.
double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

std::int64_t clamp_axis(std::int64_t wanted, std::int64_t lower, std::int64_t upper) {
  if (wanted < lower) return lower;
  if (wanted > upper) return upper;
  return wanted;
}

}  // namespace

std::int32_t to_pixel(double value) {
  // NaN would pass both limit tests and reach the cast, which is undefined for it. Otherwise the
  // fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

PhysicalPosition overlay_position(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y) {
  if (monitors.empty()) {
    // With no monitor to measure against, the offsets are neither scaled nor clamped.
    return PhysicalPosition{saturate(static_cast<std::int64_t>(x) + 20), saturate(static_cast<std::int64_t>(y) - 40)};
  }
  // A point that lies on no monitor is placed by the first one in the list.
  const Monitor* chosen = &monitors.front();
  for (const auto& m : monitors) {
    if (contains(m.bounds, x, y)) {
      chosen = &m;
      break;
    }
  }
  const double s = usable_scale(chosen->scale_factor);
  // On a 1920 x 1080 monitor at the origin with scale 1, the point (1900, 500) asks for (1920,
  // 460). The largest x is 1920 - 448 = 1472, so the answer is (1472, 460).
  const std::int64_t dx = to_pixel(20 * s), dy = to_pixel(40 * s), margin = to_pixel(8 * s);
  const std::int64_t box_w = to_pixel(448 * s), box_h = to_pixel(468 * s);
  const Rect& b = chosen->bounds;
  const std::int64_t lower_x = static_cast<std::int64_t>(b.x) + margin;
  const std::int64_t lower_y = static_cast<std::int64_t>(b.y) + margin;
  // On a monitor too small for the box the upper bound would fall below the lower one; the max
  // keeps the range valid, and the left and top margins win.
  const std::int64_t upper_x = std::max(lower_x, static_cast<std::int64_t>(b.x) + b.width - box_w);
  const std::int64_t upper_y = std::max(lower_y, static_cast<std::int64_t>(b.y) + b.height - box_h);
  return PhysicalPosition{saturate(clamp_axis(static_cast<std::int64_t>(x) + dx, lower_x, upper_x)),
                          saturate(clamp_axis(static_cast<std::int64_t>(y) - dy, lower_y, upper_y))};
}

std::optional<PhysicalPosition> overlay_resize_position(PhysicalPosition position, const Monitor& monitor,
                                                        double height) {
  const double s = monitor.scale_factor;
  const Rect& work = monitor.work_area;
  const std::int64_t limit = static_cast<std::int64_t>(work.y) + work.height - to_pixel(8 * s);
  const std::int64_t h = to_pixel(height * s);
  // With a work area from 0 to 1040 and scale 1 the limit is 1032. A height of 468 at y = 500 ends
  // at 968 and stays put; at y = 700 it would end at 1168, so y becomes 564.
  if (static_cast<std::int64_t>(position.y) + h <= limit) return std::nullopt;
  // A box taller than the room available starts at the top of the work area.
  return PhysicalPosition{position.x, saturate(std::max<std::int64_t>(limit - h, work.y))};
}

void set_signed_in_test(App& app, std::function<bool(App&)> test) {
  // The holder is registered once, on first use; later calls only replace the test inside it.
  auto holder = app.try_state<SignedInTest>();
  if (!holder) {
    app.manage(std::make_shared<SignedInTest>());
    holder = app.try_state<SignedInTest>();
  }
  holder->is_signed_in = std::move(test);
}

bool user_signed_in(App& app) {
  auto holder = app.try_state<SignedInTest>();
  // No holder or an empty test counts as signed out. Calling an empty std::function would throw.
  return holder && holder->is_signed_in && holder->is_signed_in(app);
}

void hide_overlay_window(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kOverlay)) return;
  (void)shell.set_window_size(kOverlay, LogicalSize{kOverlayWidth, kOverlayCompactHeight});
  (void)shell.hide_window(kOverlay);
}

void hide_overlay_after_focus_loss(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kOverlay)) return;
  // The shell decides whether the window is hidden, so the size is reset only afterwards; an
  // overlay that stays up keeps its height.
  if (auto hidden = shell.hide_window_after_focus_loss(kOverlay); hidden && *hidden)
    (void)shell.set_window_size(kOverlay, LogicalSize{kOverlayWidth, kOverlayCompactHeight});
}

bool hide_shown_overlay(App& app) {
  Shell& shell = app.shell();
  const auto visible = shell.window_visible(kOverlay);
  // True only when the overlay was visible and the hide succeeded; a visibility that cannot be
  // read counts as not shown. The size is left alone.
  return visible && *visible && shell.hide_window(kOverlay);
}

void show_overlay_at(App& app, std::int32_t x, std::int32_t y, Shell::OnMapped mapped) {
  // The point is captured by value, so the callback does not depend on this call's parameters
  // still existing when the shell runs it.
  app.shell().show_window_at(
      kOverlay, [x, y](const std::vector<Monitor>& monitors) { return overlay_position(monitors, x, y); },
      std::move(mapped));
}

void rehearse_overlay_show(App& app) { app.shell().rehearse_first_show(kOverlay); }

void show_welcome_window(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kWelcome)) return;
  (void)shell.show_window(kWelcome);
  (void)shell.unminimize_window(kWelcome);
  (void)shell.focus_window(kWelcome);
}

void show_settings_window(App& app) {
  if (!user_signed_in(app)) {
    show_welcome_window(app);
    return;
  }
  Shell& shell = app.shell();
  if (!shell.has_window(kSettings)) return;
  (void)shell.show_window(kSettings);
  (void)shell.focus_window(kSettings);
  (void)shell.center_window(kSettings);
}

void resize_overlay_window(App& app, double height) {
  Shell& shell = app.shell();
  if (!shell.has_window(kOverlay)) return;
  (void)shell.set_window_size(kOverlay, LogicalSize{kOverlayWidth, height});
  // Read after the resize. If the position or the monitor cannot be had, the new size stays and
  // the window is not moved.
  auto position = shell.window_position(kOverlay);
  if (!position) return;
  auto monitor = shell.window_monitor(kOverlay);
  // The query can fail, or succeed without naming a monitor; both end here.
  if (!monitor || !monitor->has_value()) return;
  if (auto moved = overlay_resize_position(*position, **monitor, height)) {
    (void)shell.set_window_position(kOverlay, *moved);
  }
}

}  // namespace nimbrel
