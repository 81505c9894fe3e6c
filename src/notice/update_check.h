#pragma once
// The update check: 5 s after start and then every 21600 s, fetch
// "/latest.json" from the update site; a usable feed naming a version newer
// than the running one, and different from the update already announced,
// is stored, offered in the tray, announced with "update-available" and
// shown in a notice for 20 s. Every failure ends only that check, silently.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "core/app.h"
#include "notice/notice_window.h"
#include "notice/update.h"

namespace nimbrel {

inline constexpr std::chrono::milliseconds kFirstCheckDelay{5'000};
inline constexpr std::chrono::milliseconds kCheckInterval{21'600'000};
inline constexpr std::chrono::milliseconds kFeedTimeout{15'000};
// The most the update feed may hold; a longer one is refused unread.
inline constexpr std::size_t kFeedBodyLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kUpdateNoticeDuration{20};

// Rebuilds the tray menu with the update item for a version (the tray unit's).
using RefreshTray = std::function<void(App&, const std::string& version)>;

std::string update_feed_url(App& app);

// What an announcement touches besides the stored update and the event. The
// loop is handed these at start, so it never looks up managed state.
struct UpdateAnnouncer {
  RefreshTray refresh_tray;
  std::shared_ptr<NoticeWindows> notice;
};

// One check; true when it announced an update.
bool run_update_check(App& app, const UpdateAnnouncer& announce, std::stop_token stop);

// The loop: the first check at `first_check` (5 s after start), then one
// every 21600 s after the previous check ended. Returns only when `stop` fires.
void run_update_check_loop(App& app, const UpdateAnnouncer& announce, Clock::SteadyTime first_check,
                           std::stop_token stop);

}  // namespace nimbrel
