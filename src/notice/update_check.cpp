/*
 * Fetches the feed, compares the result with the stored update and announces it when it differs.
 * The loop repeats this and ignores the outcome, so a failed check just waits for the next one.
 */
#include "notice/update_check.h"

#include "net/http_client.h"
#include "notice/current_update.h"
#include "notice/notice_window.h"

namespace nimbrel {

std::string update_feed_url(App& app) { return update_site(app) + "/latest.json"; }

bool run_update_check(App& app, const UpdateAnnouncer& announce, std::stop_token stop) {
  HttpRequest request;
  request.method = "GET";
  request.url = update_feed_url(app);
  request.connect_timeout = kFeedTimeout;
  request.total_timeout = kFeedTimeout;
  auto response = send(request, kFeedBodyLimit, stop);
  // A stop during the download discards even a complete response.
  if (!response || stop.stop_requested()) return false;
  if (response->status >= 400 && response->status <= 599) return false;
  auto update = parse_update_feed(response->text(), kRunningVersion);
  if (!update) return false;
  // The whole record is compared, so the same version with changed notes is announced again.
  if (auto stored = current_update(); stored && *stored == *update) return false;
  // Stored before the tray, event and notice, so whoever reacts to them can already read it.
  store_current_update(*update);
  if (announce.refresh_tray) announce.refresh_tray(app, update->version);
  nlohmann::json payload = {{"version", update->version}, {"notes", update->notes}};
  (void)app.emit_all("update-available", payload);
  if (announce.notice) announce.notice->show(kUpdateNoticeDuration);
  return true;
}

void run_update_check_loop(App& app, const UpdateAnnouncer& announce, Clock::SteadyTime first_check,
                           std::stop_token stop) {
  if (!app.clock().sleep_until(first_check, stop)) return;
  for (;;) {
    run_update_check(app, announce, stop);
    if (!app.clock().sleep_for(kCheckInterval, stop)) return;
  }
}

}  // namespace nimbrel
