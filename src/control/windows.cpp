/*
 * Opens, places, hides and closes the two overlay windows of a control run and feeds them the
 * run's status and the pointer. Two blocking loops share the run: one turns status changes into
 * events and resizes the bar, the other samples the pointer and applies the pause on user movement
 * and the time limit. Placement is worked out from the BarLayout each time it is needed, so the
 * shared tall and bottom flags count as they stand at that moment. Failures while opening go back
 * to the caller, while those of later moves and events are dropped.
 */
#include "control/windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "control/desktop.h"
#include "core/app.h"

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStateEvent = "control-state";
constexpr std::string_view kPointerEvent = "control-pointer";
constexpr std::string_view kHudTitle = "Nimbrel effects";
constexpr std::string_view kControlBarTitle = "Nimbrel controls";

// The wait between two looks, so a full round takes 33 ms plus the work of the tick itself.
constexpr auto kPointerTick = 33ms;
// A still pointer is sent again on every 15th tick, about twice a second.
constexpr std::uint32_t kPointerRepeatTicks = 15;

// Logical pixels. Each is scaled and truncated on its own: at 1.25 the height 122 gives 152.5 and
// so 152 physical pixels.
constexpr double kBarWidth = 580;
constexpr double kBarHeight = 122;
constexpr double kBarTallHeight = 300;
constexpr double kBarTopGap = 14;
constexpr double kBarBottomGap = 64;

// A scale factor that cannot divide (0, negative, NaN) counts as 1.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Physical pixels of `logical` at `scale`, truncated toward zero.
std::int64_t scaled(double logical, double scale) { return static_cast<std::int64_t>(std::trunc(logical * scale)); }

// Clamps where a plain cast would wrap: 2147483648 becomes 2147483647, not a large negative
// coordinate.
std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t to_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Rounds down rather than toward zero, so -0.5 becomes -1 and points just left of or above the
// origin do not fall into pixel 0.
std::int32_t floor_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  // The limits are compared as doubles before the cast, because converting an out-of-range double
  // to an integer is undefined.
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

// The shell sizes windows in logical pixels of the window's monitor; the
// window already stands on the run's monitor when it is sized.
LogicalSize logical_size(std::uint32_t width, std::uint32_t height, double scale) {
  // Divides without a check, so `scale` must already have gone through usable_scale. 1920 physical
  // pixels at 1.5 are 1280 logical ones.
  return LogicalSize{static_cast<double>(width) / scale, static_cast<double>(height) / scale};
}

// Takes the status by value so that the emitter can hand over the very snapshot it has just
// judged, instead of reading the hub a second time.
ControlView view_of(const ControlRun& run, ControlStatus status) {
  return ControlView{std::move(status), run.instruction, run.agent, run.keys, run.origin};
}

// The pointer's screen position; a failed read is (0, 0).
PointerPoint read_pointer(Desktop& desktop) {
  const auto p = desktop.cursor_position();
  if (!p) return {0, 0};
  return {floor_to_i32(p->x), floor_to_i32(p->y)};
}

// The HUD's id as the desktop lists windows, so hit tests can look through
// it; 0 when the shell cannot tell.
WindowId hud_native_window(const App& app) {
  auto id = app.shell().native_window(kHudLabel);
  // Two layers to unwrap: the call can fail, or succeed without an id. Both end as 0.
  return id && *id ? **id : 0;
}

// Position, size, pass-through and show, in that order; the first failure
// is the answer.
Result<void> show_hud(Shell& shell, const BarLayout& bar) {
  const Rect& m = bar.monitor;
  // The height is unsigned, so 0 must be caught before the subtraction or it would wrap to a huge
  // value.
  const std::uint32_t height = m.height > 0 ? m.height - 1 : 0;
  if (auto r = shell.set_window_position(kHudLabel, PhysicalPosition{m.x, m.y}); !r) return r;
  if (auto r = shell.set_window_size(kHudLabel, logical_size(m.width, height, usable_scale(bar.scale_factor))); !r)
    return r;
  // Set before the window shows, so that it does not catch clicks meant for the programs under it.
  if (auto r = shell.set_ignore_cursor_events(kHudLabel, true); !r) return r;
  return shell.show_window(kHudLabel);
}

// What the follower remembers between ticks. `sent` forces the first event, since `last` holds no
// real reading until then.
struct PointerFollower {
  bool sent = false;
  PointerPoint last;
  std::uint32_t ticks = 0;
};

// One look at the pointer; false once the run is final.
bool follow_pointer_tick(const App& app, const ControlRun& run, PointerFollower& follower) {
  // Tested first, so a finished run gets no further pause, limit check or pointer event.
  if (is_final(current_phase(*run.hub))) return false;
  Desktop& desktop = app.desktop();
  // This check and the time limit run on every tick, even when no event is due. If one of them
  // ends the run, this tick still completes and the next one returns false.
  pause_if_user_moved(desktop, *run.engine);
  enforce_time_limit(*run.hub);
  const PointerPoint now = read_pointer(desktop);
  ++follower.ticks;
  // A send does not reset the count: a move seen at tick 14 is sent at 14 and again at 15, and a
  // pointer at rest after that next goes out at 30.
  if (!follower.sent || follower.ticks % kPointerRepeatTicks == 0 || now != follower.last) {
    follower.sent = true;
    follower.last = now;
    (void)app.emit_to(kHudLabel, kPointerEvent, control_pointer_payload(run.bar, now));
  }
  return true;
}

}  // namespace

nlohmann::ordered_json control_view_json(const ControlView& view) {
  nlohmann::ordered_json out = control_status_json(view.status);
  out["instruction"] = view.instruction;
  out["agent"] = view.agent;
  out["keys"] = control_keys_json(view.keys);
  out["origin"] = monitor_rect_json(view.origin);
  return out;
}

ControlView build_control_view(const ControlRun& run) { return view_of(run, snapshot_control_status(*run.hub)); }

Result<void> build_overlay_window(const App& app, std::string_view label, std::string_view title) {
  WindowSpec spec;
  spec.label = std::string(label);
  spec.url = "index.html";
  spec.title = std::string(title);
  // Stays hidden until the caller has placed it, so it does not flash up at a default spot.
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.shadow = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = false;
  spec.focusable = false;
  spec.content_protected = true;
  if (auto made = app.shell().create_window(spec); !made) {
    return fail(fmt::format("The control overlay could not open: {}", made.error()));
  }
  return {};
}

Result<WindowId> open_control_overlays(const App& app, const ControlRun& run) {
  Shell& shell = app.shell();
  if (auto built = build_overlay_window(app, kHudLabel, kHudTitle); !built) return fail(built.error());
  if (auto shown = show_hud(shell, run.bar); !shown) return fail(shown.error());
  if (auto built = build_overlay_window(app, kControlBarLabel, kControlBarTitle); !built) return fail(built.error());
  // Best effort, unlike the steps around it: a failed move or resize does not stop the opening, a
  // failed show does.
  place_controlbar(run.bar);
  if (auto shown = shell.show_window(kControlBarLabel); !shown) return fail(shown.error());
  return hud_native_window(app);
}

namespace {

// Hides `label` when it is shown; whether it was.
bool hide_if_shown(Shell& shell, std::string_view label) {
  const auto visible = shell.window_visible(label);
  // True only when the hide itself succeeded, so the destructor brings back just the windows this
  // object took away.
  return visible && *visible && shell.hide_window(label);
}

}  // namespace

// Keeps a reference to `bar`, which must outlive this object. The layout is read again on
// restoring, so a bar that became tall in the meantime comes back tall.
OverlaysHidden::OverlaysHidden(const BarLayout& bar) : bar_(bar) {
  if (bar_.app == nullptr) return;
  Shell& shell = bar_.app->shell();
  hud_ = hide_if_shown(shell, kHudLabel);
  controlbar_ = hide_if_shown(shell, kControlBarLabel);
}

OverlaysHidden::~OverlaysHidden() {
  // With a null `app` both flags stayed false, so this return also guards the dereference below.
  if (!any()) return;
  Shell& shell = bar_.app->shell();
  // A window shown again may be placed anew by the window manager, so each
  // takes its place before it shows.
  if (hud_) (void)show_hud(shell, bar_);
  if (controlbar_) {
    place_controlbar(bar_);
    (void)shell.show_window(kControlBarLabel);
  }
}

// Example: on a 1920 x 1080 monitor at (0, 0) with scale 1.5, the short bar is 870 x 183 at x =
// (1920 - 870) / 2 = 525, with y = 21 at the top or 1080 - 96 - 183 = 801 at the bottom. There the
// lower edge stays fixed, so a tall bar grows upward.
Rect controlbar_bounds(const BarLayout& bar) {
  const double s = usable_scale(bar.scale_factor);
  // Either flag may be missing; the bar then counts as short and at the top.
  const bool tall = bar.bar_tall && bar.bar_tall->load();
  const bool at_bottom = bar.bar_at_bottom && bar.bar_at_bottom->load();
  const std::int64_t width = scaled(kBarWidth, s);
  const std::int64_t height = scaled(tall ? kBarTallHeight : kBarHeight, s);
  // On a monitor narrower than the bar this is 0: the bar starts at the left edge and runs over
  // the right one.
  const std::int64_t spare = std::max<std::int64_t>(static_cast<std::int64_t>(bar.monitor.width) - width, 0);
  const std::int64_t x = bar.monitor.x + spare / 2;
  const std::int64_t y = at_bottom ? static_cast<std::int64_t>(bar.monitor.y) + bar.monitor.height -
                                         scaled(kBarBottomGap, s) - height
                                   : bar.monitor.y + scaled(kBarTopGap, s);
  return Rect{to_i32(x), to_i32(y), to_u32(width), to_u32(height)};
}

void place_controlbar(const BarLayout& bar) {
  if (bar.app == nullptr) return;
  Shell& shell = bar.app->shell();
  if (!shell.has_window(kControlBarLabel)) return;
  const Rect rect = controlbar_bounds(bar);
  (void)shell.set_window_position(kControlBarLabel, PhysicalPosition{rect.x, rect.y});
  (void)shell.set_window_size(kControlBarLabel, logical_size(rect.width, rect.height, usable_scale(bar.scale_factor)));
}

void close_control_overlays(const App& app) {
  Shell& shell = app.shell();
  // Comes before the window checks, so the shortcuts are released even when neither window exists.
  shell.unregister_all_shortcuts();
  for (const auto label : {kHudLabel, kControlBarLabel}) {
    if (shell.has_window(label)) (void)shell.close_window(label);
  }
}

// Each task copies the shared pointer and so keeps the run alive until its loop ends. `app` is
// captured by reference and must outlive both.
void spawn_run_watchers(const App& app, std::shared_ptr<ControlRun> run) {
  // Both live as long as the run; long waits belong on the blocking pool.
  Runtime& runtime = app.runtime();
  (void)runtime.spawn_blocking([&app, run](std::stop_token token) { emit_control_state(app, *run, token); });
  (void)runtime.spawn_blocking([&app, run](std::stop_token token) { follow_pointer(app, *run, token); });
}

void emit_control_state(const App& app, const ControlRun& run, std::stop_token token) {
  auto receiver = run.hub->subscribe();
  while (true) {
    // One copy serves the tall test, the final test and the payload, so all three describe the
    // same moment.
    ControlStatus status = receiver.borrow_and_update();
    const bool tall = status.phase == ControlPhase::countdown || status.phase == ControlPhase::asking;
    // exchange stores the new value and returns the old one, so the bar moves only when its height
    // flips, and place_controlbar already reads the new flag.
    if (run.bar.bar_tall->exchange(tall) != tall) place_controlbar(run.bar);
    // Read before the status is moved into the view on the next line.
    const bool final_phase = is_final(status.phase);
    const nlohmann::json payload(control_view_json(view_of(run, std::move(status))));
    (void)app.emit_to(kHudLabel, kStateEvent, payload);
    (void)app.emit_to(kControlBarLabel, kStateEvent, payload);
    // Leaves only after both sends, so the pages still get the final status.
    if (final_phase) return;
    if (!receiver.changed(token)) return;
  }
}

// Looks before the first wait, so the HUD gets a position at once. The follower's memory is local,
// so each call starts with a send.
void follow_pointer(const App& app, const ControlRun& run, std::stop_token token) {
  PointerFollower follower;
  while (follow_pointer_tick(app, run, follower)) {
    if (!app.clock().sleep_for(kPointerTick, token)) return;
  }
}

// With the monitor's left edge at 1920 and scale 1.5, a point at x = 2220 gives 200. Fractions are
// kept, and a point left of or above the monitor gives negative values.
nlohmann::json control_pointer_payload(const BarLayout& bar, PointerPoint point) {
  const double s = usable_scale(bar.scale_factor);
  return {{"x", (static_cast<double>(point.x) - bar.monitor.x) / s},
          {"y", (static_cast<double>(point.y) - bar.monitor.y) / s}};
}

}  // namespace nimbrel
