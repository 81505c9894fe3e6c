#pragma once
// The notice window "toast": a small, unfocusable, always-on-top window in
// the bottom-right corner of the primary display that closes itself after a
// given time (3 s at start-up, 20 s for an update), and the download page.
//
// Each created notice is an instance with its own duration; its close timer
// only ever closes that instance, never a later notice with the same label.
// All window work happens on the event-loop thread: a call from another
// thread is posted there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.h"
#include "notice/background_threads.h"

namespace nimbrel {

inline constexpr std::string_view kNoticeLabel = "toast";

// Where the notice's top-left corner goes on a display with this work area
// and scale: 12 logical pixels inside its bottom-right corner.
PhysicalPosition notice_position(const Monitor& display);

// The notice bookkeeping, kept as managed state of the App.
class NoticeWindows : public std::enable_shared_from_this<NoticeWindows> {
 public:
  explicit NoticeWindows(App& app) : app_(app) {}

  // Shows the existing notice, or creates a new one that closes after
  // `duration` once its page has loaded.
  void show(std::chrono::nanoseconds duration);
  // The window-event handler's part for the notice: a finished page load
  // places and shows it and starts its close timer.
  void on_window_event(const std::string& label, const WindowEvent& event);
  // Moves the notice to its corner of the primary display.
  void place();
  // Close timers started and not yet finished.
  std::size_t pending_timers() const { return timers_.running(); }

 private:
  struct Instance {
    std::uint64_t id = 0;
    std::chrono::nanoseconds duration{};
  };
  void show_on_loop(std::chrono::nanoseconds duration);
  void close_if_current(std::uint64_t id);

  App& app_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::optional<Instance> current_;
  BackgroundThreads timers_;  // last: joined before the rest goes
};

// The App's NoticeWindows, created on first use.
std::shared_ptr<NoticeWindows> notice_windows(App& app);

void show_notice_window(App& app, std::chrono::nanoseconds duration);
// For the App's window-event handler.
void on_notice_window_event(App& app, const std::string& label, const WindowEvent& event);

// The update site (the feed and the download page live there). The
// endpoint "update_site" overrides the compiled-in address.
std::string update_site(App& app);
std::string download_page_url(App& app);
// Opens the download page in the default browser; a failure is logged.
void open_download_page(App& app);

}  // namespace nimbrel
