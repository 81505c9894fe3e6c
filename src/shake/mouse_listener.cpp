#include "shake/mouse_listener.h"

#include <cmath>
#include <exception>
#include <limits>

#include "base/log.h"
#include "core/control_running.h"

namespace nimbrel {

std::int32_t pointer_pixel(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

ShakeListener::ShakeListener(App& app, const MouseListenerSettings& settings, OnShake on_shake)
    : app_(app),
      detector_(ShakeDetectorSettings{settings.reversal_threshold, settings.window_ms, settings.cooldown_ms,
                                      settings.min_displacement},
                app.clock()),
      shake_generation_(make_shake_generation()),
      capture_radius_(static_cast<std::int32_t>(settings.capture_radius)),
      on_shake_(std::move(on_shake)) {}

void ShakeListener::on_mouse_event(const InputEvent& event) {
  if (event.kind != InputEvent::Kind::pointer_move) return;
  const std::int32_t x = pointer_pixel(event.point.x);
  const std::int32_t y = pointer_pixel(event.point.y);
  if (!detector_.push(x, y)) return;
  // The detector has already started its cooldown; a muted shake is not counted.
  if (control_running().load()) return;
  const std::uint64_t generation = shake_generation_->fetch_add(1) + 1;
  if (!on_shake_) return;
  // A task of the runtime, not a thread of its own: the program's exit joins
  // it while the app, the desktop and the shell it uses still exist (the
  // shell, done by then, answers its calls at once).
  try {
    (void)app_.runtime().spawn_blocking([&app = app_, on_shake = on_shake_, x, y, radius = capture_radius_,
                                         generation,
                                         counter = std::shared_ptr<const ShakeGeneration>(shake_generation_)] {
      on_shake(app, x, y, radius, generation, counter);
    });
  } catch (const std::exception& e) {
    // Without a thread this shake is lost; the listener carries on.
    log_line("shake", "could not start the on-shake sequence: {}", e.what());
  }
}

void run_mouse_listener(App& app, const MouseListenerSettings& settings, OnShake on_shake, std::stop_token stop) {
  ShakeListener listener(app, settings, std::move(on_shake));
  auto listening =
      app.desktop().listen_input([&listener](const InputEvent& event) { listener.on_mouse_event(event); }, stop);
  if (listening) return;
  log_line("Nimbrel", "Mouse listener failed to start: {}", listening.error());
  (void)app.emit_all("shake-listener-error", listening.error());
}

}  // namespace nimbrel
