/*
 * Keeps the tray icon and its menu in step with the known update and routes menu clicks to app
 * actions. Creation hands the shell a full description and stores it; a later refresh copies that
 * description, swaps the items and hands it over again, so it needs a successful creation first.
 */
#include "setup/tray.h"

#include <fmt/core.h>

#include "base/log.h"
#include "notice/notice_window.h"
#include "windows/windows.h"

namespace nimbrel {

std::vector<TrayItem> build_tray_menu(const std::optional<std::string>& update_version) {
  std::vector<TrayItem> items;
  if (update_version) items.push_back(TrayItem{"update", fmt::format("Download update {}", *update_version), true});
  items.push_back(TrayItem{"settings", "Settings\u2026", true});
  items.push_back(TrayItem{"quit", "Quit Nimbrel", true});
  return items;
}

Result<void> Tray::create(std::vector<std::uint8_t> icon_png) {
  if (icon_png.empty()) return fail("the application has no default window icon");
  TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = "Nimbrel";
  spec.icon_png = std::move(icon_png);
  spec.items = build_tray_menu(std::nullopt);
  if (auto ok = shell_.set_tray(spec); !ok) return ok;
  // Stored only once the shell has accepted it, so after a failed creation refresh finds nothing
  // and returns.
  std::lock_guard lock(mutex_);
  spec_ = std::move(spec);
  return {};
}

void Tray::refresh(const std::string& version) {
  std::lock_guard lock(mutex_);
  if (!spec_) return;
  // Works on a copy, so a refusal leaves the stored description matching the last one accepted.
  TraySpec next = *spec_;
  next.items = build_tray_menu(version);
  if (auto ok = shell_.set_tray(next); !ok) {
    log_line("tray", "menu not updated: {}", ok.error());
    return;
  }
  spec_ = std::move(next);
}

std::shared_ptr<Tray> app_tray(App& app) {
  if (auto found = app.try_state<Tray>()) return found;
  app.manage(std::make_shared<Tray>(app.shell()));
  return app.try_state<Tray>();
}

void refresh_tray_menu(App& app, const std::string& version) { app_tray(app)->refresh(version); }

void on_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == "quit") {
    app.shell().request_exit(0);
  } else if (item_id == "update") {
    open_download_page(app);
  } else if (item_id == "settings") {
    show_settings_window(app);
  }
}

}  // namespace nimbrel
