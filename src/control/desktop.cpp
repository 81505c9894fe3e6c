/*
 * Lets a control run see the screen and work the pointer, keyboard and windows through `Desktop`.
 * `capture_for_model` shrinks the picture with `screenshot_size`, and `screenshot_to_screen` uses
 * the same size to turn the model's coordinates back into screen pixels, so the two must stay in
 * step. Pointer moves record their position in the `EngineContext`; a pointer found far from it is
 * taken as the user's hand and pauses the run. The epoch passed to a glide ends it once the run
 * has moved on.
 */
#include "control/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/base64.h"
#include "capture/image_resize.h"
#include "capture/jpeg.h"
#include "capture/screen_capture.h"
#include "control/windows.h"
#include "core/app.h"
#include "platform/keys.h"

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

constexpr double kLongSideMax = 1568.0;
constexpr double kAreaMax = 1150000.0;
constexpr int kJpegQuality = 80;
// Measured in screen pixels on each axis separately: an offset of 12 is tolerated, 13 counts as a
// move by the user.
constexpr std::int32_t kUserMoveSlack = 12;
constexpr auto kGlideStep = 12ms;
constexpr auto kRepaintWait = 80ms;
constexpr auto kRepaintLookGap = 40ms;
constexpr int kMostRepaintLooks = 6;
constexpr std::string_view kUserMovedNote = "You moved the mouse";

// The negated test also catches NaN. The bounds are checked before the cast because converting a
// double that does not fit is undefined behaviour.
std::uint32_t to_u32_clamped(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Nearest integer, halves away from zero.
std::int32_t nearest_i32(double v) { return saturate_i32(std::round(v)); }

// Rounds down rather than towards zero, so -0.5 becomes -1 on a monitor left of the origin. A
// position that cannot be read counts as (0, 0).
PointerPoint read_pointer(Desktop& desktop) {
  auto p = desktop.cursor_position();
  if (!p) return {0, 0};
  return {saturate_i32(std::floor(p->x)), saturate_i32(std::floor(p->y))};
}

// Needs an exact match of position and size. If the monitor was moved or changed resolution since
// `rect` was taken, nothing matches and the capture is refused.
std::optional<Monitor> monitor_with_bounds(Desktop& desktop, const Rect& rect) {
  for (auto& m : desktop.monitors())
    if (m.bounds == rect) return std::move(m);
  return std::nullopt;
}

Result<RgbaImage> capture_rect(Desktop& desktop, const Rect& rect) {
  const auto monitor = monitor_with_bounds(desktop, rect);
  if (!monitor) return fail(desktop.platform_facts().capture_refused);
  auto image = desktop.capture_monitor(*monitor, {});
  if (!image) return image;
  // The JPEG step and the coordinate mapping rely on the picture having the monitor's size with
  // four bytes per pixel. The cast widens the first factor so the product is computed in `size_t`.
  if (image->width != rect.width || image->height != rect.height ||
      image->pixels.size() != static_cast<std::size_t>(image->width) * image->height * 4)
    return fail(desktop.platform_facts().capture_refused);
  // A Wayland session shows an X11 program only black: no picture of the
  // screen goes to the model as if it were one.
  if (capture_misses_desktop(desktop.session_kind(), *image)) {
    return fail("a Wayland session shows Nimbrel only X11 applications, not the desktop");
  }
  // Sets each fourth byte, the alpha, to opaque: indexes 3, 7, 11 and so on.
  if (image->layout == PixelLayout::rgba) {
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
  }
  return image;
}

// The monitor once the screen has repainted what our hidden windows covered
// (the compositor, or each window on its exposure, does it shortly after):
// looks are taken until two in a row agree, a few at most.
Result<RgbaImage> capture_repainted(Desktop& desktop, Clock& clock, const Rect& rect) {
  // The waits add up to at most 80 + 6 * 40 = 320 ms, besides the time the captures take. A failed
  // look ends the loop and is returned as the error. If the screen keeps changing, as with a
  // video, the last look is used.
  clock.sleep_for(kRepaintWait);
  auto image = capture_rect(desktop, rect);
  for (int look = 0; look < kMostRepaintLooks && image; ++look) {
    clock.sleep_for(kRepaintLookGap);
    auto again = capture_rect(desktop, rect);
    if (!again || again->pixels == image->pixels) return again;
    image = std::move(again);
  }
  return image;
}

std::optional<Key> key_for(const KeyCombo::Key& key) {
  if (const auto* c = std::get_if<char32_t>(&key)) return Key::of_char(*c);
  // Function keys have consecutive codes, so F5 is `kF1 + 5 - 1`.
  if (const auto* f = std::get_if<FunctionKey>(&key)) return Key::vk(static_cast<std::uint16_t>(vk::kF1 + f->number - 1));
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    switch (*named) {
      case NamedKey::enter: return Key::vk(vk::kReturn);
      case NamedKey::escape: return Key::vk(vk::kEscape);
      case NamedKey::tab: return Key::vk(vk::kTab);
      case NamedKey::backspace: return Key::vk(vk::kBack);
      case NamedKey::del: return Key::vk(vk::kDelete);
      case NamedKey::space: return Key::vk(vk::kSpace);
      case NamedKey::up: return Key::vk(vk::kUp);
      case NamedKey::down: return Key::vk(vk::kDown);
      case NamedKey::left: return Key::vk(vk::kLeft);
      case NamedKey::right: return Key::vk(vk::kRight);
      case NamedKey::home: return Key::vk(vk::kHome);
      case NamedKey::end: return Key::vk(vk::kEnd);
      case NamedKey::page_up: return Key::vk(vk::kPrior);
      case NamedKey::page_down: return Key::vk(vk::kNext);
    }
  }
  return std::nullopt;
}

Key modifier_key(KeyModifier m) {
  switch (m) {
    case KeyModifier::ctrl: return Key::vk(vk::kControl);
    case KeyModifier::alt: return Key::vk(vk::kMenu);
    case KeyModifier::shift: return Key::vk(vk::kShift);
    case KeyModifier::win: return Key::vk(vk::kLWin);
  }
  return Key::vk(vk::kLWin);
}

}  // namespace

// Takes the stricter of the two limits. For 1920x1080 the side allows 1568 / 1920 = 0.817 and the
// area sqrt(1150000 / 2073600) = 0.745, so the result is 1429x804.
std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height) {
  const double w = width;
  const double h = height;
  const double by_side = kLongSideMax / std::max(w, h);
  const double by_area = std::sqrt(kAreaMax / (w * h));
  double s = std::isnan(by_side) ? by_area : std::min(by_side, by_area);
  // A screen within both limits is never enlarged. A side of zero makes a factor infinite; this
  // cap brings it back to 1, and the last line turns the zero side into 1.
  s = std::min(s, 1.0);
  auto sw = to_u32_clamped(std::floor(w * s));
  auto sh = to_u32_clamped(std::floor(h * s));
  return {std::max<std::uint32_t>(sw, 1), std::max<std::uint32_t>(sh, 1)};
}

// Valid coordinates run from 0 to one below the screenshot's size. On a 1920 wide monitor with a
// 1429 wide screenshot, x = 0 maps to 0, 714 to 960 and 1428 to 1919, each then shifted by the
// monitor's own position.
Result<PhysicalPosition> screenshot_to_screen(const Rect& monitor, std::int64_t x, std::int64_t y) {
  const auto [sw, sh] = screenshot_size(monitor.width, monitor.height);
  if (x < 0 || y < 0 || x >= sw || y >= sh)
    return fail(fmt::format("({}, {}) is outside the {}x{} screenshot.", x, y, sw, sh));
  const auto map = [](std::int64_t p, std::uint32_t size, std::uint32_t shot) {
    // The half aims at the centre of the screenshot pixel; without it each point would land at
    // that pixel's left or top edge.
    const double v = std::floor((static_cast<double>(p) + 0.5) * size / shot);
    const double top = size == 0 ? 0.0 : static_cast<double>(size) - 1.0;
    return std::clamp(v, 0.0, top);
  };
  return PhysicalPosition{saturate_i32(monitor.x + map(x, monitor.width, sw)),
                          saturate_i32(monitor.y + map(y, monitor.height, sh))};
}

// Converts screen pixels to the monitor's own scaled coordinates: with the monitor at x = 1920 and
// a scale of 1.5, x = 2220 becomes (2220 - 1920) / 1.5 = 200.
nlohmann::json control_effect_payload(const BarLayout& bar, std::string_view kind, std::int32_t x, std::int32_t y) {
  const double s = bar.scale_factor;
  return {{"kind", std::string(kind)},
          {"x", (static_cast<double>(x) - bar.monitor.x) / s},
          {"y", (static_cast<double>(y) - bar.monitor.y) / s}};
}

// The result of the emit is dropped, so an effect that cannot be shown does not stop the action it
// belongs to.
void emit_control_effect(const BarLayout& bar, std::string_view kind, std::int32_t x, std::int32_t y) {
  if (bar.app == nullptr) return;
  (void)bar.app->emit_to("hud", "control-effect", control_effect_payload(bar, kind, x, y));
}

ActionOutcome capture_for_model(Desktop& desktop, EngineContext& run, std::uint64_t epoch,
                                const std::optional<std::string>& prefix) {
  // The model sees the desktop, never the HUD or the control bar on it.
  auto image = [&] {
    // The guard lives only inside this lambda, so it spans the capture but not the resizing and
    // encoding. The repaint wait is spent only if something was actually hidden.
    const OverlaysHidden hidden(run.bar());
    return hidden.any() ? capture_repainted(desktop, run.hub().clock(), run.monitor())
                        : capture_rect(desktop, run.monitor());
  }();
  if (!image) return ActionOutcome::error(fmt::format("The screen could not be captured: {}", image.error()));
  const auto [sw, sh] = screenshot_size(run.monitor().width, run.monitor().height);
  Result<std::string> jpeg;
  if (image->width == sw && image->height == sh) {
    jpeg = encode_jpeg(image->pixels, sw, sh, jpeg_input(image->layout, false), kJpegQuality);
  } else {
    const auto packed = resize_pixels(*image, sw, sh);
    jpeg = encode_jpeg(packed, sw, sh, jpeg_input(image->layout, true), kJpegQuality);
  }
  if (!jpeg) return ActionOutcome::error("The screenshot could not be encoded.");
  // Recorded only once the picture is encoded, so a failed capture does not count as the
  // screenshot of this epoch.
  run.set_last_shot_epoch(epoch);
  auto note = fmt::format("Screenshot is {}x{}. Give coordinates in its pixels.", sw, sh);
  if (prefix) note = fmt::format("{} {}", *prefix, note);
  return ActionOutcome{{OutcomeItem{OutcomeItem::Kind::image, {}, base64_encode(*jpeg)},
                        OutcomeItem{OutcomeItem::Kind::text, std::move(note), {}}},
                       false};
}

Result<void> set_pointer_position(Desktop& desktop, std::int32_t x, std::int32_t y) {
  if (!desktop.move_pointer(ScreenPoint{static_cast<double>(x), static_cast<double>(y)}))
    return fail(desktop.platform_facts().pointer_refused);
  // A zero relative move so the window under the pointer hears of it.
  return desktop.move_pointer_by(0, 0);
}

// One step lasts 12 ms, so the divisor has to match `kGlideStep`. A distance of 0 gives 12 steps,
// 500 gives 20, and 1600 or more gives 39, or about 144 to 468 ms of waiting. The result is at
// least 12, so `glide_pointer` can divide by it.
std::uint32_t glide_steps(double distance) {
  return static_cast<std::uint32_t>(std::floor((std::min(distance, 1600.0) * 0.2 + 150.0) / 12.0));
}

// Slow at both ends and fast in the middle: 0.25 gives 0.0625, 0.5 gives 0.5, 0.75 gives 0.9375,
// and 1 gives exactly 1.
double glide_ease(double t) {
  if (t < 0.5) return 4 * t * t * t;
  const double u = 2 - 2 * t;
  return 1 - u * u * u / 2;
}

// The phase alone is not enough: a run that is running again under another epoch must also end
// work begun under the old one.
bool interrupted_since(const EngineContext& run, std::uint64_t epoch) {
  const auto s = run.hub().snapshot();
  return s.phase != ControlPhase::running || s.epoch != epoch;
}

bool pointer_moved_by_user(Desktop& desktop, const EngineContext& run) {
  const auto now = read_pointer(desktop);
  // Compares against the last recorded engine position. The subtraction is done in 64 bits because
  // the difference of two 32-bit coordinates may not fit in 32.
  const auto engine = run.engine_pointer();
  return std::abs(static_cast<std::int64_t>(now.x) - engine.x) > kUserMoveSlack ||
         std::abs(static_cast<std::int64_t>(now.y) - engine.y) > kUserMoveSlack;
}

void pause_if_user_moved(Desktop& desktop, EngineContext& run) {
  const auto s = run.hub().snapshot();
  // Until the resume deadline, and while the run is not running, the user may move freely. Taking
  // over the present position as the reference keeps those moves from counting against the run
  // afterwards.
  if (run.hub().clock().steady_now() < s.resume_deadline || s.phase != ControlPhase::running) {
    run.set_engine_pointer(read_pointer(desktop));
    return;
  }
  // `glide_pointer` makes this check itself. Here it could fall between a step's move and the
  // recording of its position and mistake the engine's own step for the user's.
  if (run.gliding().load()) return;
  if (pointer_moved_by_user(desktop, run)) pause_control_run(run.hub(), std::string(kUserMovedNote));
}

// Moves the pointer in small eased steps and gives up as soon as the run is interrupted or the
// user takes the mouse. It can therefore end part of the way, and the caller must look at the
// result before acting at the target.
GlideResult glide_pointer(Desktop& desktop, EngineContext& run, std::int32_t tx, std::int32_t ty, std::uint64_t epoch) {
  emit_control_effect(run.bar(), "aim", tx, ty);
  const auto start = read_pointer(desktop);
  // Makes the starting point the reference, so where the pointer stood before the glide cannot
  // count as a move by the user.
  run.set_engine_pointer(start);
  const double dx = static_cast<double>(tx) - start.x;
  const double dy = static_cast<double>(ty) - start.y;
  const auto steps = glide_steps(std::sqrt(dx * dx + dy * dy));

  run.gliding().exchange(true);
  // Clears the flag on each way out of the function, early returns included; left set, it would
  // switch off `pause_if_user_moved`.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.exchange(false); }
  } clear{run.gliding()};

  for (std::uint32_t i = 1; i <= steps; ++i) {
    // Checked before the pointer, so a run that is already paused or stopped is not paused again
    // with the mouse note.
    if (interrupted_since(run, epoch)) return GlideInterrupted{};
    if (pointer_moved_by_user(desktop, run)) {
      pause_control_run(run.hub(), std::string(kUserMovedNote));
      return GlideInterrupted{};
    }
    const double e = glide_ease(static_cast<double>(i) / steps);
    // Each position is computed from the start rather than from the previous step, so rounding
    // errors do not add up, and the last step, with `e` equal to 1, lands on the target.
    const auto x = saturate_i32(start.x + static_cast<double>(nearest_i32(dx * e)));
    const auto y = saturate_i32(start.y + static_cast<double>(nearest_i32(dy * e)));
    if (auto moved = set_pointer_position(desktop, x, y); !moved) return GlideFailed{moved.error()};
    run.set_engine_pointer({x, y});
    run.hub().clock().sleep_for(kGlideStep);
  }
  // The loop looks only before each move, so a move by the user during the last wait would
  // otherwise go unnoticed.
  if (pointer_moved_by_user(desktop, run)) {
    pause_control_run(run.hub(), std::string(kUserMovedNote));
    return GlideInterrupted{};
  }
  return GlideArrived{};
}

// An id of 0 gives empty facts, while a window that cannot be queried keeps its id but has no
// class or title. A process id of 0 is not matched with our own.
WindowFacts window_info(Desktop& desktop, WindowId hwnd) {
  if (hwnd == 0) return {};
  const auto info = desktop.window_info(hwnd);
  if (!info) return WindowFacts{{}, {}, hwnd, false};
  const bool own = info->pid != 0 && info->pid == static_cast<std::uint32_t>(::getpid());
  return WindowFacts{info->class_name, info->title, hwnd, own};
}

WindowFacts window_at_point(Desktop& desktop, WindowId skip_window, std::int32_t x, std::int32_t y) {
  const auto id = desktop.window_at(ScreenPoint{static_cast<double>(x), static_cast<double>(y)});
  if (!id || *id == 0) return {};
  if (*id != skip_window) return window_info(desktop, *id);
  // The HUD covers the whole monitor and lets the pointer through; what the
  // pointer reaches is the topmost other window under the point (the desktop
  // lists windows front to back).
  for (const WindowInfo& w : desktop.windows()) {
    if (w.id == skip_window || !w.visible || w.minimized) continue;
    const Rect& b = w.bounds;
    // The right and bottom edges are exclusive: a window at x = 100 with width 200 covers 100 to
    // 299. The sums are made in 64 bits so that they cannot overflow.
    if (x >= b.x && y >= b.y && std::int64_t{x} < std::int64_t{b.x} + b.width &&
        std::int64_t{y} < std::int64_t{b.y} + b.height) {
      return window_info(desktop, w.id);
    }
  }
  return {};
}

void bring_to_front(Desktop& desktop, const WindowFacts& window) {
  // A window that has closed since its facts were taken is left alone, and a refused focus is not
  // reported.
  if (window.hwnd == 0 || !desktop.window_info(window.hwnd)) return;
  (void)desktop.focus_window(window.hwnd, true);
}

// For Ctrl+Shift+T this sends Ctrl down, Shift down, a click of T, Shift up, Ctrl up. The first
// failed press ends the sequence and is the error returned; failures while releasing are ignored.
Result<void> press_key_combo(Desktop& desktop, const KeyCombo& combo) {
  Result<void> outcome;
  for (const auto m : combo.modifiers) {
    outcome = desktop.send_key(modifier_key(m), Press::down);
    if (!outcome) break;
  }
  if (outcome) {
    if (const auto key = key_for(combo.key)) outcome = desktop.send_key(*key, Press::click);
  }
  // Every modifier is released, also after a failure, so none stays held.
  for (auto i = combo.modifiers.size(); i-- > 0;) (void)desktop.send_key(modifier_key(combo.modifiers[i]), Press::up);
  return outcome;
}

Result<void> type_text(Desktop& desktop, std::string_view text) { return desktop.send_text(text); }

Result<void> mouse_button(Desktop& desktop, MouseButton button, Press direction) {
  return desktop.send_button(button, direction);
}

// An axis with 0 sends nothing. Vertical goes first, and if it fails the horizontal part is not
// attempted.
Result<void> scroll_wheel(Desktop& desktop, std::int32_t vertical, std::int32_t horizontal) {
  if (vertical != 0) {
    if (auto r = desktop.scroll(ScrollAxis::vertical, vertical); !r) return r;
  }
  if (horizontal != 0) return desktop.scroll(ScrollAxis::horizontal, horizontal);
  return {};
}

}  // namespace nimbrel
