/*
 * Builds the JSON records for an overlay's place and the control key labels, guards the engine's
 * two changing values, and assembles a run. A value that cannot be given is written as null, so
 * its key stays in the record. `ordered_json` keeps the keys in the order they are assigned here.
 */
#include "control/records.h"

#include <cmath>

namespace nimbrel {

namespace {
// JSON has no form for NaN or the infinities.
nlohmann::ordered_json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::ordered_json label_or_null(const std::optional<std::string>& label) {
  if (!label) return nullptr;
  return *label;
}
}  // namespace

nlohmann::ordered_json monitor_rect_json(const MonitorRect& rect) {
  nlohmann::ordered_json out;
  out["x"] = finite_or_null(rect.x);
  out["y"] = finite_or_null(rect.y);
  out["width"] = finite_or_null(rect.width);
  out["height"] = finite_or_null(rect.height);
  return out;
}

// Gives the window's place relative to the monitor, in units of `scale_factor` pixels: a window at
// x 2120 on a monitor starting at 1920, with scale 2, gets x 100, and a width of 800 becomes 400.
// Converting before subtracting keeps integer overflow and wrap-around out of the difference.
MonitorRect overlay_origin(PhysicalPosition window_position, PhysicalSize window_size, const Rect& monitor,
                           double scale_factor) {
  const double dx = static_cast<double>(window_position.x) - static_cast<double>(monitor.x);
  const double dy = static_cast<double>(window_position.y) - static_cast<double>(monitor.y);
  return {dx / scale_factor, dy / scale_factor, static_cast<double>(window_size.width) / scale_factor,
          static_cast<double>(window_size.height) / scale_factor};
}

nlohmann::ordered_json control_keys_json(const ControlKeys& keys) {
  nlohmann::ordered_json out;
  out["play"] = label_or_null(keys.play);
  out["stop"] = label_or_null(keys.stop);
  out["allow"] = label_or_null(keys.allow);
  out["deny"] = label_or_null(keys.deny);
  return out;
}

// Returns a copy taken under the lock. A read followed by a set is two separate lockings, so
// another thread may change the value in between.
std::optional<std::uint64_t> EngineContext::last_shot_epoch() const {
  std::lock_guard guard(shot_mutex_);
  return last_shot_epoch_;
}

void EngineContext::set_last_shot_epoch(std::optional<std::uint64_t> epoch) {
  std::lock_guard guard(shot_mutex_);
  last_shot_epoch_ = epoch;
}

PointerPoint EngineContext::engine_pointer() const {
  std::lock_guard guard(pointer_mutex_);
  return engine_pointer_;
}

// The point is replaced as a whole under its own mutex, so `engine_pointer` never returns a
// half-updated one, and neither waits for users of the shot epoch.
void EngineContext::set_engine_pointer(PointerPoint point) {
  std::lock_guard guard(pointer_mutex_);
  engine_pointer_ = point;
}

std::shared_ptr<ControlRun> make_control_run(BarLayout bar, std::string instruction, std::string agent,
                                             ControlKeys keys, MonitorRect origin, std::shared_ptr<ControlHub> hub,
                                             PointerPoint pointer) {
  auto run = std::make_shared<ControlRun>();
  // This must come before the moves below: the engine is built from `bar` and `hub` while they
  // still hold their values, and a moved-from `hub` would be null.
  run->engine = std::make_shared<EngineContext>(bar, hub, pointer);
  run->bar = std::move(bar);
  run->instruction = std::move(instruction);
  run->agent = std::move(agent);
  run->keys = std::move(keys);
  run->origin = origin;
  run->hub = std::move(hub);
  return run;
}

}  // namespace nimbrel
