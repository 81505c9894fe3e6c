#pragma once
// The two windows of a control run and the events that feed them. The HUD
// ("hud") is a transparent, click-through window over the whole run's
// monitor on which the page draws the pointer, the caption and each action's
// effect; the control bar ("controlbar") is a small strip with the caption,
// pause, stop and the answers to questions. Both load the embedded page,
// which picks its view by the window's label.
//
// While a run lasts, the status emitter sends `control-state` (a
// `ControlView`) to both windows on every change of the status, and the
// pointer follower looks at the pointer every 33 ms: it pauses the run when
// the user moved the pointer, stops it at the hard time limit and sends
// `control-pointer` to the HUD.
//
// Units: monitor rectangles, window positions and sizes are physical pixels;
// event coordinates are logical pixels from the monitor's top-left corner.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "control/records.h"
#include "control/state.h"
#include "platform/types.h"

namespace nimbrel {

class App;

inline constexpr std::string_view kHudLabel = "hud";
inline constexpr std::string_view kControlBarLabel = "controlbar";

// The status of a run as the HUD and the control bar see it.
struct ControlView {
  ControlStatus status;
  std::string instruction;  // the task's prompt as typed
  std::string agent;        // "Nimbrel" or the coding agent's display name
  ControlKeys keys;
  MonitorRect origin;       // where the overlay stood when the run started
};

// The nine status keys, then instruction, agent, keys and origin, in order.
nlohmann::ordered_json control_view_json(const ControlView& view);
ControlView build_control_view(const ControlRun& run);

// Builds the hidden, transparent, frameless, always-on-top window `label`
// that takes no focus and is kept out of screen captures; the error is
// "The control overlay could not open: {}" with the shell's text.
Result<void> build_overlay_window(const App& app, std::string_view label, std::string_view title);

// Opens the HUD over the run's monitor (one pixel shorter than it) and the
// control bar, and shows both. The HUD is click-through and see-through: the
// shell keeps it hidden while no compositor runs (it would hide the whole
// monitor) and shows it once one starts, so it is built for every run.
// The answer is the HUD's native window, 0 when it cannot be had. A failed step answers the shell's text; windows already
// built stay for the caller's failure path to close.
Result<WindowId> open_control_overlays(const App& app, const ControlRun& run);

// Where the control bar goes: 580 x 122 (300 while tall) logical pixels,
// centred, 14 below the monitor's top or 64 above its bottom; every product
// truncated to whole physical pixels.
Rect controlbar_bounds(const BarLayout& bar);
// Moves and sizes the window "controlbar" there; a missing window or a
// failed request is skipped.
void place_controlbar(const BarLayout& bar);

// Hides the run's windows that are shown, so that a capture sees only what
// lies under them, and shows them again, placed as before, when it ends.
class OverlaysHidden {
 public:
  explicit OverlaysHidden(const BarLayout& bar);
  ~OverlaysHidden();
  OverlaysHidden(const OverlaysHidden&) = delete;
  OverlaysHidden& operator=(const OverlaysHidden&) = delete;
  // Whether any window was hidden (the screen then repaints under it).
  bool any() const { return hud_ || controlbar_; }

 private:
  const BarLayout& bar_;
  bool hud_ = false;
  bool controlbar_ = false;
};

// Releases every global shortcut (the control hotkeys with them) and
// destroys "hud" and "controlbar" where they exist; never fails.
void close_control_overlays(const App& app);

// Starts the status emitter and then the pointer follower, each holding the
// run; both end by themselves once the run is final.
void spawn_run_watchers(const App& app, std::shared_ptr<ControlRun> run);

// The status emitter: one `control-state` to "hud" and then "controlbar" at
// the start and after every wake-up on a change, the last one final. Keeps
// the bar tall in countdown and while a question is open.
void emit_control_state(const App& app, const ControlRun& run, std::stop_token token = {});

// The pointer follower: every 33 ms on the application's clock, until the
// run is final or `token` stops.
void follow_pointer(const App& app, const ControlRun& run, std::stop_token token = {});

// {x, y}: the screen point in logical pixels from the run's monitor corner.
nlohmann::json control_pointer_payload(const BarLayout& bar, PointerPoint point);

}  // namespace nimbrel
