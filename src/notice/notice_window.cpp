/*
 * Creates the notice hidden, then places, shows and times it once its page has loaded. show()
 * moves to the loop thread, records an instance in current_ and creates the window; the page-load
 * event reads that instance and starts a timer thread, which posts the close back to the loop. The
 * instance id ties a timer to its own notice. mutex_ covers current_ and next_id_ and is released
 * before any shell call. The free functions reach the shared NoticeWindows through the App or
 * build and open the download address.
 */
#include "notice/notice_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

#ifndef NIMBREL_UPDATE_SITE
#define NIMBREL_UPDATE_SITE "https://updates.nimbrel.invalid"
#endif

namespace nimbrel {

namespace {

// Truncates toward zero: at scale 1.25, 372 gives 465 and 116 gives 145. NaN is tested first
// because clamp would let it through, and casting it to an integer is undefined.
std::int64_t scaled(double logical, double scale) {
  const double v = std::trunc(logical * scale);
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

WindowSpec notice_spec() {
  WindowSpec spec;
  spec.label = std::string(kNoticeLabel);
  spec.url = "index.html";
  spec.title = "Nimbrel";
  spec.size = LogicalSize{360, 104};
  // Stays hidden until the page has loaded and place() has run, so an empty window does not flash
  // up elsewhere.
  spec.visible = false;
  spec.resizable = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = false;
  spec.focusable = false;
  return spec;
}

}  // namespace

// 372 and 116 are the 360 by 104 window plus the 12-pixel margin. A 1920 by 1040 work area at 0,0
// with scale 1.25 gives x = 1920 - 465 = 1455 and y = 1040 - 145 = 895.
PhysicalPosition notice_position(const Monitor& display) {
  const Rect& work = display.work_area;
  const double s = display.scale_factor;
  return PhysicalPosition{
      saturate(static_cast<std::int64_t>(work.x) + work.width - scaled(372, s)),
      saturate(static_cast<std::int64_t>(work.y) + work.height - scaled(116, s))};
}

void NoticeWindows::show(std::chrono::nanoseconds duration) {
  Shell& shell = app_.shell();
  if (shell.on_loop_thread()) {
    show_on_loop(duration);
    return;
  }
  // The weak pointer lets a queued request lapse if this object is gone by the time it runs.
  shell.post([weak = weak_from_this(), duration] {
    if (auto self = weak.lock()) self->show_on_loop(duration);
  });
}

void NoticeWindows::show_on_loop(std::chrono::nanoseconds duration) {
  Shell& shell = app_.shell();
  // An open notice keeps its instance and its timer; the new duration is not used.
  if (shell.has_window(kNoticeLabel)) {
    (void)shell.show_window(kNoticeLabel);
    return;
  }
  {
    // The instance exists before its window does, so the page-load handler
    // always finds it.
    std::lock_guard lock(mutex_);
    current_ = Instance{next_id_++, duration};
  }
  if (auto created = shell.create_window(notice_spec()); !created) {
    {
      std::lock_guard lock(mutex_);
      current_.reset();
    }
    log_line("notice", "could not open: {}", created.error());
  }
}

void NoticeWindows::on_window_event(const std::string& label, const WindowEvent& event) {
  if (label != kNoticeLabel || event.kind != WindowEvent::Kind::page_loaded) return;
  std::optional<Instance> instance;
  {
    std::lock_guard lock(mutex_);
    instance = current_;
  }
  if (!instance) return;
  place();
  (void)app_.shell().show_window(kNoticeLabel);
  Clock& clock = app_.clock();
  Shell& shell = app_.shell();
  const auto id = instance->id;
  // The deadline is fixed here, on the loop thread, so the wait counts from
  // the page load however late the timer thread gets going.
  const auto deadline = clock.deadline_after(instance->duration);
  // Only a weak pointer to this object is captured, so a waiting timer does not keep it alive.
  auto started = timers_.start([weak = weak_from_this(), &clock, &shell, id, deadline](std::stop_token stop) {
    if (!clock.sleep_until(deadline, stop)) return;
    // The close runs on the loop thread, where notices are created, so the
    // instance test and the close cannot be split by a new notice.
    shell.post([weak, id] {
      if (auto self = weak.lock()) self->close_if_current(id);
    });
  });
  if (!started) log_line("notice", "close timer not started: {}", started.error());
}

void NoticeWindows::close_if_current(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    // Timer 1 firing after notice 2 was created finds id 2 here and leaves that notice open.
    if (!current_ || current_->id != id) return;
  }
  (void)app_.shell().close_window(kNoticeLabel);
}

void NoticeWindows::place() {
  Shell& shell = app_.shell();
  const auto display = shell.primary_monitor();
  if (!display) return;
  (void)shell.set_window_position(kNoticeLabel, notice_position(*display));
}

std::shared_ptr<NoticeWindows> notice_windows(App& app) {
  if (auto found = app.try_state<NoticeWindows>()) return found;
  app.manage(std::make_shared<NoticeWindows>(app));
  return app.try_state<NoticeWindows>();
}

void show_notice_window(App& app, std::chrono::nanoseconds duration) { notice_windows(app)->show(duration); }

void on_notice_window_event(App& app, const std::string& label, const WindowEvent& event) {
  if (label != kNoticeLabel) return;
  notice_windows(app)->on_window_event(label, event);
}

std::string update_site(App& app) {
  return app.endpoints().get("update_site", NIMBREL_UPDATE_SITE);
}

std::string download_page_url(App& app) { return update_site(app) + app.desktop().platform_facts().download_path; }

void open_download_page(App& app) {
  if (auto opened = app.desktop().open_default(download_page_url(app)); !opened) {
    log_line("notice", "browser could not be opened: {}", opened.error());
  }
}

}  // namespace nimbrel
