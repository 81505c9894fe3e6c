/*
 * Each function works through the App or the stored update and keeps no state here; window and
 * event results are cast to void, so those failures go unreported.
 */
#include "setup/shell_commands.h"

#include "notice/current_update.h"
#include "notice/notice_window.h"
#include "notice/update.h"
#include "windows/windows.h"

namespace nimbrel {

Answer app_info(App& app) {
  Answer out = Answer::object();
  out["version"] = std::string(kRunningVersion);
  out["os"] = app.desktop().os_name() + " " + app.desktop().arch();
  return out;
}

void hide_settings(App& app) {
  if (app.shell().has_window("settings")) (void)app.shell().hide_window("settings");
}

void report_reply(App& app, const std::string& text) {
  show_settings_window(app);
  (void)app.emit_to("settings", "report-reply", text);
}

void notice_close(App& app, std::string_view caller) {
  if (caller == kNoticeLabel) (void)app.shell().close_window(kNoticeLabel);
}

Answer update_status() {
  if (auto update = current_update()) return write_update(*update);
  return Answer(nullptr);
}

// The page opens for any caller, but only a call carrying the notice's label closes a window, so
// one from settings leaves the notice up.
void update_download(App& app, std::string_view caller) {
  open_download_page(app);
  if (caller == kNoticeLabel) (void)app.shell().close_window(kNoticeLabel);
}

}  // namespace nimbrel
