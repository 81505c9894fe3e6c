#include "onshake/on_shake.h"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "capture/jpeg.h"
#include "context/clipboard_snapshot.h"
#include "entity/content_kind.h"
#include "entity/entities.h"
#include "entity/quick_actions.h"
#include "core/foreground_at_shake.h"
#include "windows/windows.h"

namespace nimbrel {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void log_to(const OnShakeDeps& deps, std::string_view area, std::string_view text) {
  if (deps.log) {
    deps.log(area, text);
  } else {
    write_log_line(area, text);
  }
}

// After our overlay went away the window manager hands the keyboard back to
// the window the user came from, on its own time: waits (briefly) until a
// window of the user's is in front, so that the title, the handle and the
// copy chord are that window's.
void await_user_window_in_front(Desktop& desktop) {
  const auto own_pid = own_process_id();
  const auto deadline = std::chrono::steady_clock::now() + kFocusReturnWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto front = desktop.foreground_window()) {
      if (auto info = desktop.window_info(*front); info && is_user_window(*info, own_pid)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

nlohmann::json shake_detected_payload(std::uint64_t generation, std::int32_t x, std::int32_t y) {
  return nlohmann::json{{"gen", generation}, {"x", x}, {"y", y}};
}

nlohmann::json context_ready_payload(const ScreenContext& context) {
  const std::string text = context.selected_text.value_or("");
  const auto entity = detect_entities(text);
  const auto kind = classify_content(text);

  nlohmann::json actions = nlohmann::json::array();
  for (const auto& action : quick_actions_for(kind)) actions.push_back(serialize_quick_action(action));

  nlohmann::json payload = nlohmann::json::object();
  payload["app_context"] =
      context.app_context ? nlohmann::json(serialize_app_context(*context.app_context)) : nlohmann::json(nullptr);
  payload["content_type"] = std::string(content_type_name(kind));
  payload["entity"] = entity ? serialize_detected_entity(*entity) : nlohmann::json(nullptr);
  payload["has_image"] = context.screenshot_b64.has_value();
  payload["quick_actions"] = std::move(actions);
  payload["screenshot_b64"] = text_or_null(context.screenshot_b64);
  payload["selected_text"] = text_or_null(context.selected_text);
  payload["window_title"] = text_or_null(context.window_title);
  return payload;
}

void encode_screenshot_worker(std::optional<CapturedImage> image, OneshotSender<std::optional<std::string>> sender,
                              const ScreenshotEncoder& encode) {
  std::optional<std::string> result;
  if (image && encode) result = encode(std::move(*image));
  (void)sender.send(std::move(result));
}

void on_shake(App& app, std::int32_t x, std::int32_t y, std::int32_t capture_radius, std::uint64_t generation,
              const std::shared_ptr<const ShakeGeneration>& shake_generation, const OnShakeDeps& deps) {
  Desktop& desktop = app.desktop();

  if (!user_signed_in(app)) {
    show_welcome_window(app);
    return;
  }

  // An overlay still open from an earlier shake goes first: it is shown
  // again at the new place below, and nothing of it is read, copied or
  // pictured meanwhile.
  if (hide_shown_overlay(app)) await_user_window_in_front(desktop);

  // While the user's application is still in front: its title, its handle
  // and the copy of its selection. A window of this program is never taken
  // for it.
  const auto front = user_foreground_window(desktop);
  auto title = active_window_title(desktop, front);
  foreground_at_shake().exchange(front.value_or(0), std::memory_order_seq_cst);
  auto snapshot = snapshot_clipboard(desktop, app.clock(), front);

  // The application now has the copy wait to answer the chord; the capture,
  // the overlay and the encoding all happen inside it. The overlay is shown
  // as soon as the screen's content is held, so it is never in the picture;
  // it is one request to the loop thread. The pixels are copied out once the
  // overlay is on screen (or after kOverlayMapWait): copying megabytes
  // meanwhile slows the show down. Without a capture it is shown all the same.
  bool shown = false;
  auto show_then_wait = [&] {
    auto [sender, receiver] = make_oneshot<bool>();
    auto on_screen = std::make_shared<OneshotSender<bool>>(std::move(sender));
    show_overlay_at(app, x, y, [on_screen] { (void)on_screen->send(true); });
    shown = true;
    (void)receiver.recv_for(kOverlayMapWait, {}, app.clock());
  };
  auto image = capture_display_at(desktop, x, y, capture_radius, show_then_wait);
  if (!shown) show_overlay_at(app, x, y);
  (void)app.emit_all(kShakeDetectedEvent, shake_detected_payload(generation, x, y));

  auto [sender, receiver] = make_oneshot<std::optional<std::string>>();
  std::thread(encode_screenshot_worker, std::move(image), std::move(sender), deps.encode).detach();

  std::optional<std::string> screenshot;
  if (auto received = receiver.recv_for(kScreenshotWait, {}, app.clock()); received && *received)
    screenshot = std::move(**received);
  // Dropping the receiver now makes a late send fail instead of queueing.
  { auto done = std::move(receiver); }
  log_to(deps, "shake",
         screenshot ? fmt::format("screenshot: OK ({} B base64)", screenshot->size())
                    : std::string("screenshot: NONE \u2014 no screenshot will be sent to the model"));

  auto context = gather_context_text(desktop, app.clock(), std::move(title), std::move(screenshot),
                                     std::move(snapshot), deps.explorer_folder);

  // A newer shake owns the overlay's context now.
  if (shake_generation && shake_generation->load() != generation) return;

  (void)app.emit_all(kContextReadyEvent, context_ready_payload(context));
}

void prepare_for_first_shake(App& app) {
  Desktop& desktop = app.desktop();
  // The window in front, the clipboard and the keyboard mapping, as the
  // shake reads them (an empty key burst sends nothing), and the switch to
  // the synthetic keyboard that the first copy chord would cause.
  if (auto front = desktop.foreground_window()) (void)desktop.window_info(*front);
  (void)desktop.clipboard_text();
  (void)desktop.clipboard_format_count();
  (void)desktop.send_keys({});
  desktop.make_synthetic_keyboard_current();
  for (const Monitor& monitor : desktop.monitors()) (void)desktop.capture_monitor(monitor, {});
  const std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
  (void)encode_jpeg(pixels, 16, 16, JpegInput::bgrx, kScreenshotJpegQuality);
  rehearse_overlay_show(app);
}

OnShake make_on_shake(OnShakeDeps deps) {
  return [deps = std::move(deps)](App& app, std::int32_t x, std::int32_t y, std::int32_t capture_radius,
                                  std::uint64_t generation, std::shared_ptr<const ShakeGeneration> shake_generation) {
    on_shake(app, x, y, capture_radius, generation, shake_generation, deps);
  };
}

}  // namespace nimbrel
