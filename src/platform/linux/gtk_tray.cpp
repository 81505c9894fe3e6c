#include "platform/linux/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <unistd.h>

#include <fmt/core.h>

namespace nimbrel {

namespace {

AppIndicator* as_indicator(void* p) { return static_cast<AppIndicator*>(p); }

}  // namespace

GtkTray::GtkTray(std::function<void(const std::string&)> on_item) : on_item_(std::move(on_item)) {}

GtkTray::~GtkTray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(as_indicator(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(G_OBJECT(indicator_));
  }
  if (!icon_path_.empty()) ::unlink(icon_path_.c_str());
  if (!icon_dir_.empty()) ::rmdir(icon_dir_.c_str());
}

Result<void> GtkTray::set(const TraySpec& spec) {
  // The indicator takes its icon from a file: keep it in a private folder.
  if (icon_dir_.empty()) {
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("nimbrel-tray-XXXXXX", &error);  // mode 0700
    if (dir == nullptr) {
      std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      return fail(fmt::format("The tray icon could not be stored: {}", why));
    }
    icon_dir_ = dir;
    g_free(dir);
    icon_path_ = icon_dir_ + "/nimbrel-tray.png";
  }
  if (!spec.icon_png.empty()) {
    GError* error = nullptr;
    if (!g_file_set_contents(icon_path_.c_str(), reinterpret_cast<const char*>(spec.icon_png.data()),
                             static_cast<gssize>(spec.icon_png.size()), &error)) {
      std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      return fail(fmt::format("The tray icon could not be stored: {}", why));
    }
  }

  if (indicator_ == nullptr) {
    // The indicator's plain tray icon (used when no StatusNotifier host
    // runs) looks for its icon folder in the default icon theme's search
    // path with `for (i = 0; i < n_elements || path[i] == NULL; i++)`
    // (libayatana-appindicator 0.5.92, status_icon_changes in
    // src/app-indicator.c): when the folder is not there yet, the loop runs
    // past the array's closing NULL and reads on until it meets a non-NULL
    // word, which under AddressSanitizer is an unmapped page (SEGV under
    // gtk_main). With the folder already in the path, the loop stops at it.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
    const std::string id = spec.id.empty() ? std::string("nimbrel") : spec.id;
    indicator_ = app_indicator_new_with_path(id.c_str(), "nimbrel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (indicator_ == nullptr) return fail("The tray icon could not be created.");
  }
  auto* indicator = as_indicator(indicator_);
  app_indicator_set_icon_full(indicator, "nimbrel-tray", spec.tooltip.c_str());
  app_indicator_set_title(indicator, spec.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "nimbrel-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "nimbrel-id"));
                       auto* tray = static_cast<GtkTray*>(self);
                       if (id != nullptr && tray->on_item_) tray->on_item_(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));  // the indicator keeps the menu
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace nimbrel
