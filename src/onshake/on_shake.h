#pragma once
// The on-shake sequence: what one accepted shake does, on its own thread.
// Signed out, it only shows the welcome window. Otherwise it hides an
// overlay still open from an earlier shake, notes the user's window in front
// (never one of this program's), copies the selection, captures the display
// under the pointer, opens the overlay at once ("shake-detected"), waits at
// most 1 s for the screenshot's encoding on a worker of its own, gathers the
// rest of the context and, unless a newer shake was accepted meanwhile, hands
// it all to the pages as "context-ready".
//
// The 150 ms that the application in front has to answer the copy chord
// count from the moment the chord was sent, so the capture, the overlay and
// the encoding take place inside that wait instead of before it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/screen_capture.h"
#include "context/desktop_context.h"
#include "core/app.h"
#include "runtime/oneshot.h"
#include "shake/mouse_listener.h"
#include "shake/shake_generation.h"

namespace nimbrel {

inline constexpr std::string_view kShakeDetectedEvent = "shake-detected";
inline constexpr std::string_view kContextReadyEvent = "context-ready";
// The longest the sequence waits for the encoded screenshot.
inline constexpr std::chrono::milliseconds kScreenshotWait{1000};
// The longest the captured pixels wait, held, for the overlay to be on screen.
inline constexpr std::chrono::milliseconds kOverlayMapWait{30};
// The longest a shake waits, after hiding the overlay of an earlier one, for
// the window manager to give the keyboard back to the user's window.
inline constexpr std::chrono::milliseconds kFocusReturnWait{300};

using ScreenshotEncoder = std::function<std::optional<std::string>(CapturedImage)>;

struct OnShakeDeps {
  // Which folder File Explorer shows; nothing on Linux.
  ExplorerFolderQuery explorer_folder = no_explorer_folder;
  ScreenshotEncoder encode = encode_jpeg_base64;
  // Where the sequence's diagnostic lines go: area tag and text.
  std::function<void(std::string_view area, std::string_view text)> log;
};

// {"gen", "x", "y"}
nlohmann::json shake_detected_payload(std::uint64_t generation, std::int32_t x, std::int32_t y);
// All eight keys, absent values as null; the content kind, entity and quick
// actions are those of the selection (the empty text when there is none).
nlohmann::json context_ready_payload(const ScreenContext& context);

// The worker's body: encodes the image when there is one and sends the
// result (nothing when there was no image or encoding failed). A receiver
// that stopped waiting makes the send fail; the result is then dropped.
void encode_screenshot_worker(std::optional<CapturedImage> image, OneshotSender<std::optional<std::string>> sender,
                              const ScreenshotEncoder& encode);

// The sequence's body, with what the listener hands each accepted shake.
void on_shake(App& app, std::int32_t x, std::int32_t y, std::int32_t capture_radius, std::uint64_t generation,
              const std::shared_ptr<const ShakeGeneration>& shake_generation, const OnShakeDeps& deps = {});

// The listener's on-shake callback.
OnShake make_on_shake(OnShakeDeps deps = {});

// Builds at start, off the shake path, what the first shake would otherwise
// build on it: the desktop's first reads of the window in front, the
// clipboard and the keyboard mapping, the desktop's switch to its synthetic
// keyboard (which the first copy chord would make, and which the window
// manager answers by reloading its keymap before it maps the overlay), its
// kept capture segment of every monitor (one capture each, its pixels
// dropped), the JPEG encoder (a tiny image) and the overlay's first show,
// rehearsed where nobody sees it once its page has loaded.
void prepare_for_first_shake(App& app);

}  // namespace nimbrel
