#pragma once
// Showing, hiding, placing and sizing the static windows "overlay",
// "welcome" and "settings". Every caller that moves one of them goes through
// these operations. A window that does not exist makes an operation do
// nothing; a failed window request is ignored and the next one is still made.
//
// Units: positions are physical pixels, sizes logical pixels. The overlay's
// placement works in physical pixels throughout: the pointer is tested
// against each monitor's physical bounds, and the offsets, margin and box are
// scaled by the chosen monitor's scale factor before the clamp, so at any
// scale the overlay opens beside the pointer and inside its monitor.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/app.h"
#include "platform/types.h"

namespace nimbrel {

inline constexpr double kOverlayWidth = 440;
inline constexpr double kOverlayCompactHeight = 152;

// Truncates toward zero and saturates to the signed 32-bit range; NaN is 0.
std::int32_t to_pixel(double value);

// Where the overlay goes for a pointer at (x, y): 20 right of and 40 above
// the pointer, clamped into the pointer's monitor (or the first one) with an
// 8-pixel margin and room for a 448 x 468 box; unclamped without monitors.
PhysicalPosition overlay_position(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y);

// After the overlay was sized to `height` logical pixels at `position` on
// `monitor`: the new position when its bottom would pass 8 logical pixels
// above the bottom of the work area, nullopt when it stays where it is.
std::optional<PhysicalPosition> overlay_resize_position(PhysicalPosition position, const Monitor& monitor,
                                                        double height);

// The signed-in test that the windows use; start-up registers the account's.
// Without one registered the user counts as signed out.
struct SignedInTest {
  std::function<bool(App&)> is_signed_in;
};
void set_signed_in_test(App& app, std::function<bool(App&)> test);
bool user_signed_in(App& app);

void hide_overlay_window(App& app);
// The same for a loss of focus the overlay's page reported: nothing when the
// overlay was shown again since it lost the focus.
void hide_overlay_after_focus_loss(App& app);
// Hides the overlay if it is shown, leaving its size as it is (a shake shows
// it again at once); whether it was shown.
bool hide_shown_overlay(App& app);
// Placed, shown and focused in one request to the shell, not waited for.
void show_overlay_at(App& app, std::int32_t x, std::int32_t y, Shell::OnMapped mapped = {});
// Its first show rehearsed where nobody sees it (see Shell::rehearse_first_show).
void rehearse_overlay_show(App& app);
void show_welcome_window(App& app);
// A signed-out user gets the welcome window instead.
void show_settings_window(App& app);
void resize_overlay_window(App& app, double height);

}  // namespace nimbrel
