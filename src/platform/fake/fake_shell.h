#pragma once
// In-memory shell for tests and the headless harness: labelled windows with
// position, size, visibility and focus; an event loop on whichever thread
// calls run(); events recorded instead of delivered to pages. Every request
// the core makes goes to the operation log; window queries do not.
//
// Tests act as the user and the pages through the `user_*` and `page_invoke`
// members, which run on the loop thread like their real counterparts.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "platform/shell.h"

namespace nimbrel {

struct EmittedEvent {
  std::string name;
  std::optional<std::string> to;  // nullopt: all windows
  json payload;
};

class FakeShell final : public Shell {
 public:
  // Monitors come from the fake desktop so that both seams agree.
  FakeShell(OpLog& log, FakeDesktop& desktop);
  ~FakeShell() override;

  // ---- scripting ----
  FailureScript& failures() { return failures_; }
  // Called for every emitted event, in order (the harness prints them).
  void set_event_listener(std::function<void(const EmittedEvent&)> listener);
  std::vector<EmittedEvent> events() const;
  void clear_events();
  // A page in the window `label` calls a command. Queued to the loop thread.
  void page_invoke(std::string label, std::string command, json args, Responder responder);
  // The user clicks a window's close button (loop thread).
  void user_closes(std::string label);
  void user_clicks_tray(std::string item_id);
  void user_presses_shortcut(std::string accelerator, ShortcutState state);
  // A window manager that is slow to map: show_window_at's map notices wait
  // until give_map_notices() instead of coming at once.
  void hold_map_notices();
  void give_map_notices();
  // Runs `work` on the loop thread and waits for it; false when the loop has
  // ended or does not run.
  bool run_on_loop(std::function<void()> work);
  struct WindowState {
    WindowSpec spec;
    bool visible = false;
    // A click-through see-through window asked to show while no compositor
    // runs: kept hidden until one starts, as the real shell does.
    bool held_back = false;
    bool minimized = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    WindowId native = 0;
  };
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::optional<TraySpec> tray() const;
  std::vector<std::string> shortcuts() const;
  bool running() const;
  // Whether transparent windows are shown as such (a compositor runs); yes
  // unless set otherwise. Click-through see-through windows follow it: hidden
  // while it is off, shown again when it comes back if they were shown.
  void set_transparent_windows(bool available);
  // Work queued for the loop thread and not yet started.
  std::size_t queued_work() const;

  // ---- Shell ----
  int run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void request_exit(int status) override;
  void post(std::function<void()> work) override;
  bool on_loop_thread() const override;
  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> center_window(std::string_view label) override;
  Result<void> set_window_size(std::string_view label, LogicalSize size) override;
  Result<void> set_window_position(std::string_view label, PhysicalPosition position) override;
  Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Result<PhysicalPosition> window_position(std::string_view label) override;
  Result<PhysicalSize> window_size(std::string_view label) override;
  Result<bool> window_visible(std::string_view label) override;
  Result<bool> window_minimized(std::string_view label) override;
  Result<double> window_scale_factor(std::string_view label) override;
  Result<std::optional<Monitor>> window_monitor(std::string_view label) override;
  // A fixed id per window, from 0x10001 up in order of creation.
  Result<std::optional<WindowId>> native_window(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  bool transparent_windows() override;
  // Carried out at once, on the calling thread, as the three requests it
  // stands for (window.move, window.show, window.focus).
  void show_window_at(std::string_view label, Placement place, OnMapped mapped = {}) override;
  Result<void> set_tray(const TraySpec& spec) override;
  Result<void> register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;
  void unregister_all_shortcuts() override;

 protected:
  Result<void> emit_impl(std::string_view event, const json& payload, std::optional<std::string_view> to) override;

 private:
  using WindowMap = std::map<std::string, WindowState, std::less<>>;
  Result<WindowMap::iterator> find(std::string_view label, std::string_view op);  // caller holds mutex_
  bool held_back_now(const WindowState& w) const;                                  // caller holds mutex_
  std::optional<Monitor> monitor_of(const WindowState& w);

  OpLog& log_;
  FakeDesktop& desktop_;
  FailureScript failures_;
  mutable std::mutex mutex_;
  WindowMap windows_;
  std::uint64_t windows_created_ = 0;
  bool transparent_windows_ = true;
  bool hold_map_notices_ = false;
  std::vector<OnMapped> map_notices_;
  std::optional<TraySpec> tray_;
  std::map<std::string, ShortcutHandler, std::less<>> shortcuts_;
  std::vector<EmittedEvent> events_;
  std::mutex event_order_;
  std::function<void(const EmittedEvent&)> event_listener_;

  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_status_;
  bool running_ = false;
  bool finished_ = false;
  std::thread::id loop_thread_;
};

}  // namespace nimbrel
