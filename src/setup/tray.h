#pragma once
// The tray icon "main" and its menu: "Download update {}" (only once an
// update is known), "Settings…" and "Quit Nimbrel", tooltip "Nimbrel".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app.h"

namespace nimbrel {

inline constexpr std::string_view kTrayId = "main";

std::vector<TrayItem> build_tray_menu(const std::optional<std::string>& update_version);

// The tray as it was created, kept so the menu can be rebuilt.
class Tray {
 public:
  explicit Tray(Shell& shell) : shell_(shell) {}
  // Creates the tray icon with the menu without an update.
  Result<void> create(std::vector<std::uint8_t> icon_png);
  // Rebuilds the menu with the update item for `version`; without a tray,
  // nothing happens. A failure to set it leaves the old menu.
  void refresh(const std::string& version);

 private:
  Shell& shell_;
  std::mutex mutex_;
  std::optional<TraySpec> spec_;
};

// The App's Tray, created on first use.
std::shared_ptr<Tray> app_tray(App& app);
void refresh_tray_menu(App& app, const std::string& version);

// The menu-event handler: "quit" exits with status 0, "update" opens the
// download page, "settings" shows the settings (or the welcome) window.
void on_tray_menu_event(App& app, const std::string& item_id);

}  // namespace nimbrel
