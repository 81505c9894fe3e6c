#pragma once
// The desktop layer of computer control: the screenshot a model sees and the
// mapping of its pixels back to the screen, the pointer (set, glide, the
// user's own movement), the window under a point, the `control-effect` event
// the HUD draws, and keyboard, button, wheel and typing input. Everything
// goes through the `Desktop` seam; coordinates are physical screen pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "control/outcome.h"
#include "control/records.h"
#include "control/safety.h"
#include "platform/desktop.h"

namespace nimbrel {

struct WindowFacts {
  std::string class_name;
  std::string title;
  WindowId hwnd = 0;  // 0 for none
  bool own_process = false;
  bool operator==(const WindowFacts&) const = default;
};

struct GlideArrived {};
struct GlideInterrupted {};
struct GlideFailed {
  std::string text;
};
using GlideResult = std::variant<GlideArrived, GlideInterrupted, GlideFailed>;

// Long side at most 1568, area at most 1,150,000, never enlarged, at least 1.
std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height);

// The screen pixel under the centre of screenshot pixel (x, y) of `monitor`.
Result<PhysicalPosition> screenshot_to_screen(const Rect& monitor, std::int64_t x, std::int64_t y);

// {kind, x, y}: logical pixels from the monitor's top-left corner.
nlohmann::json control_effect_payload(const BarLayout& bar, std::string_view kind, std::int32_t x, std::int32_t y);
// Sends `control-effect` to the window "hud"; a failed emission is ignored.
void emit_control_effect(const BarLayout& bar, std::string_view kind, std::int32_t x, std::int32_t y);

// Captures the run's monitor as the model's screenshot (JPEG 80, sized by
// `screenshot_size`) and records `epoch` as the last shot's epoch.
ActionOutcome capture_for_model(Desktop& desktop, EngineContext& run, std::uint64_t epoch,
                                const std::optional<std::string>& prefix);

Result<void> set_pointer_position(Desktop& desktop, std::int32_t x, std::int32_t y);
// Number of 12 ms steps a glide over `distance` pixels takes.
std::uint32_t glide_steps(double distance);
// Cubic ease in and out of t in [0, 1].
double glide_ease(double t);
GlideResult glide_pointer(Desktop& desktop, EngineContext& run, std::int32_t x, std::int32_t y, std::uint64_t epoch);

// True when the status is not running or its epoch is no longer `epoch`.
bool interrupted_since(const EngineContext& run, std::uint64_t epoch);
bool pointer_moved_by_user(Desktop& desktop, const EngineContext& run);
void pause_if_user_moved(Desktop& desktop, EngineContext& run);

WindowFacts window_info(Desktop& desktop, WindowId hwnd);
WindowFacts window_at_point(Desktop& desktop, WindowId skip_window, std::int32_t x, std::int32_t y);
void bring_to_front(Desktop& desktop, const WindowFacts& window);

Result<void> press_key_combo(Desktop& desktop, const KeyCombo& combo);
Result<void> type_text(Desktop& desktop, std::string_view text);
Result<void> mouse_button(Desktop& desktop, MouseButton button, Press direction);
// Positive vertical notches scroll down, positive horizontal ones right.
Result<void> scroll_wheel(Desktop& desktop, std::int32_t vertical, std::int32_t horizontal);

}  // namespace nimbrel
