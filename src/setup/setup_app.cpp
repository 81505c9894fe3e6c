#include "setup/setup_app.h"

#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "notice/notice_window.h"
#include "notice/update.h"
#include "notice/update_check.h"
#include "settings/data_folder.h"
#include "setup/clipboard_baseline.h"
#include "setup/tray.h"
#include "windows/windows.h"

namespace nimbrel {

namespace {

constexpr std::chrono::seconds kStartupNoticeDuration{3};

std::shared_ptr<SetupThreads> setup_threads(App& app) {
  if (auto found = app.try_state<SetupThreads>()) return found;
  app.manage(std::make_shared<SetupThreads>());
  return app.try_state<SetupThreads>();
}

}  // namespace

void listen_without_detector(App& app, ShakeSettings, std::stop_token stop) {
  auto listening = app.desktop().listen_input([](const InputEvent&) {}, stop);
  if (listening) return;
  std::fprintf(stderr, "[Nimbrel] Mouse listener failed to start: %s\n", listening.error().c_str());
  (void)app.emit_all("shake-listener-error", listening.error());
}

Result<void> setup_app(App& app, const SetupDeps& deps) {
  // 1. The data folder made tidy, then the settings, read once; only the
  //    shake values outlive this function.
  ShakeSettings shake;
  {
    const DataFolder data(folder_lookup_from(app.desktop()));
    data.tidy_at_start();
    const AppConfig config = data.load_config();
    shake = ShakeSettings{config.reversal_threshold, config.window_ms, config.cooldown_ms, config.min_displacement,
                          config.capture_radius};
  }

  // 2. The tray.
  app.shell().set_tray_handler([&app](const std::string& item) { on_tray_menu_event(app, item); });
  auto icon = deps.tray_icon_png ? deps.tray_icon_png() : std::vector<std::uint8_t>();
  if (auto tray = app_tray(app)->create(std::move(icon)); !tray) return tray;

  // 3. The clipboard baseline, before the listener can see a shake.
  remember_clipboard_baseline(app.desktop());

  // 4. The mouse-listener thread with its copy of the shake settings.
  auto threads = setup_threads(app);
  if (deps.run_mouse_listener) {
    auto started = threads->threads.start(
        [&app, listener = deps.run_mouse_listener, shake](std::stop_token stop) { listener(app, shake, stop); });
    if (!started) return started;
  }

  // 5 and 6 both run, whatever the first answers.
  const bool first_start = DataFolder(folder_lookup_from(app.desktop())).check_welcome_version(kRunningVersion);
  set_signed_in_test(app, deps.is_signed_in);
  const bool signed_in = user_signed_in(app);

  // 7. The first window the user sees.
  if (first_start || !signed_in) {
    show_welcome_window(app);
  } else {
    show_notice_window(app, kStartupNoticeDuration);
  }

  // 8. The update loop, handed the tray and the notice it announces through.
  UpdateAnnouncer announce;
  announce.refresh_tray = [tray = app_tray(app)](App&, const std::string& version) { tray->refresh(version); };
  announce.notice = notice_windows(app);
  const auto first_check = app.clock().deadline_after(kFirstCheckDelay);
  if (auto started = threads->threads.start([&app, announce, first_check](std::stop_token stop) {
        run_update_check_loop(app, announce, first_check, stop);
      });
      !started) {
    return started;
  }

  // 9. The token refresh loop.
  if (deps.run_token_refresh_loop) {
    if (auto started = threads->threads.start(
            [&app, loop = deps.run_token_refresh_loop](std::stop_token stop) { loop(app, stop); });
        !started) {
      return started;
    }
  }
  return {};
}

std::function<Result<void>(App&)> make_setup_hook(SetupDeps deps) {
  return [deps = std::move(deps)](App& app) { return setup_app(app, deps); };
}

}  // namespace nimbrel
