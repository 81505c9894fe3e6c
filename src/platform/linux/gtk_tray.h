#pragma once
// The tray icon and its menu (Ayatana AppIndicator; the library falls back
// to a plain tray icon when no StatusNotifier host is running). Loop thread
// only.
#include <functional>
#include <string>

#include "base/result.h"
#include "platform/shell.h"

namespace nimbrel {

class GtkTray {
 public:
  explicit GtkTray(std::function<void(const std::string&)> on_item);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Creates the icon on first use; later calls replace the menu and icon.
  Result<void> set(const TraySpec& spec);

 private:
  std::function<void(const std::string&)> on_item_;
  void* indicator_ = nullptr;   // AppIndicator*
  std::string icon_dir_;        // private folder holding the icon file
  std::string icon_path_;
};

}  // namespace nimbrel
