#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready
// and the static windows exist. In order: settings, the tray, the clipboard
// baseline, the mouse-listener thread, the welcome check and the signed-in
// test, the first window (welcome, or the 3 s notice), then the update loop
// and the token refresh loop.
//
// What other units provide comes in through SetupDeps, so this unit needs
// none of them at build time.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "notice/background_threads.h"

namespace nimbrel {

// The shake settings read once at start; the listener keeps them for life.
struct ShakeSettings {
  std::size_t reversal_threshold = 3;
  std::uint64_t window_ms = 600;
  std::uint64_t cooldown_ms = 2000;
  std::int32_t min_displacement = 30;
  std::uint32_t capture_radius = 350;
};

// Body of the mouse-listener thread. It reports its own start failure.
using MouseListener = std::function<void(App&, ShakeSettings, std::stop_token)>;

// Listens through the desktop's input seam without a shake detector; on a
// start failure it writes "[Nimbrel] Mouse listener failed to start: {}" and
// emits "shake-listener-error" with the text to all windows.
void listen_without_detector(App& app, ShakeSettings settings, std::stop_token stop);

struct SetupDeps {
  // The application's default window icon (PNG), asked for when the tray is
  // made; setup fails without one.
  std::function<std::vector<std::uint8_t>()> tray_icon_png;
  // The account's signed-in test; without one the user counts as signed out.
  std::function<bool(App&)> is_signed_in;
  // The account's token refresh loop; it must return once `stop` fires.
  std::function<void(App&, std::stop_token)> run_token_refresh_loop;
  MouseListener run_mouse_listener = listen_without_detector;
};

// The threads the setup hook started: the listener and the two loops.
// Kept as managed state; they are stopped and joined when the App goes.
struct SetupThreads {
  BackgroundThreads threads;
};

Result<void> setup_app(App& app, const SetupDeps& deps);

// The StartupHooks::setup slot.
std::function<Result<void>(App&)> make_setup_hook(SetupDeps deps);

}  // namespace nimbrel
