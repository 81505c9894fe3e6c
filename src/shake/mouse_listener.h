#pragma once
// The mouse-listener thread: feeds every pointer move of the desktop to the
// shake detector and, for each accepted shake, counts it in the shake
// generation counter and starts the on-shake sequence on a thread of its own.
// Shakes are muted while a computer-control run is active. The settings are
// the ones loaded at start-up; the listener keeps them for life.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/app.h"
#include "platform/desktop.h"
#include "shake/shake_detector.h"
#include "shake/shake_generation.h"

namespace nimbrel {

struct MouseListenerSettings {
  std::size_t reversal_threshold = 3;
  std::uint64_t window_ms = 600;
  std::uint64_t cooldown_ms = 2000;
  std::int32_t min_displacement = 30;
  std::uint32_t capture_radius = 350;  // handed on as a signed number
};

// The on-shake sequence: application handle, pointer x and y, capture radius,
// this shake's generation and the shared counter. Runs on its own detached
// thread, so it must not refer to anything that may end before the process.
using OnShake = std::function<void(App& app, std::int32_t x, std::int32_t y, std::int32_t capture_radius,
                                   std::uint64_t generation, std::shared_ptr<const ShakeGeneration> shake_generation)>;

// A pointer coordinate as whole pixels: truncated toward zero, saturated to
// the 32-bit range, NaN as 0.
std::int32_t pointer_pixel(double value);

// The listener's callback with its state: the detector, the counter and the
// capture radius. Used on the listener thread only.
class ShakeListener {
 public:
  ShakeListener(App& app, const MouseListenerSettings& settings, OnShake on_shake);

  // Called for every input event; acts on pointer moves only.
  void on_mouse_event(const InputEvent& event);

  const std::shared_ptr<ShakeGeneration>& shake_generation() const { return shake_generation_; }
  const ShakeDetector& detector() const { return detector_; }

 private:
  App& app_;
  ShakeDetector detector_;
  std::shared_ptr<ShakeGeneration> shake_generation_;
  std::int32_t capture_radius_;
  OnShake on_shake_;
};

// Body of the mouse-listener thread: runs the desktop's input listener until
// `stop` (the program never stops it). A listener that cannot start is
// logged as "[Nimbrel] Mouse listener failed to start: ..." and reported to
// all windows as "shake-listener-error" with the reason.
void run_mouse_listener(App& app, const MouseListenerSettings& settings, OnShake on_shake, std::stop_token stop);

}  // namespace nimbrel
