#pragma once
// The Shell on GTK 3 and WebKitGTK (X11). The thread that calls run() owns
// every widget; members called from other threads marshal themselves to it
// and wait, and a call made on that thread runs inline.
//
// Pages reach the core only through the message handler "nimbrel", one per
// webview, bound to the label the core gave that webview. A call is
// answered only for a top-frame page served by the program's own scheme in
// a window whose label may call commands; webviews never navigate away from
// that scheme (links that leave go to the default browser).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux_shell.h"

namespace nimbrel {

class GtkTray;
class X11Shortcuts;

class GtkShell final : public Shell {
 public:
  explicit GtkShell(LinuxShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Result<void> init();

  int run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void request_exit(int status) override;
  void post(std::function<void()> work) override;
  bool on_loop_thread() const override;

  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<bool> hide_window_after_focus_loss(std::string_view label) override;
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
  Result<std::optional<WindowId>> native_window(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  bool transparent_windows() override;
  void show_window_at(std::string_view label, Placement place, OnMapped mapped = {}) override;
  void rehearse_first_show(std::string_view label) override;

  Result<void> set_tray(const TraySpec& spec) override;
  Result<void> register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;
  void unregister_all_shortcuts() override;

  // One webview window; lives on the loop thread only.
  struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    WindowSpec spec;
    GtkWidget* window = nullptr;       // the toplevel, destroyed with the entry
    WebKitWebView* view = nullptr;     // child of `window`
    WebKitUserContentManager* content = nullptr;  // own reference
    std::string committed_uri;         // address of the page last committed
    std::vector<OnMapped> on_mapped;   // waiting for the server to map the window
    // Events waiting for the page (entries of bridge::events_script). The
    // page gets one script at a time, with all the events that waited; the
    // next goes once it has run, so a flood of events never queues more than
    // one script ahead of the page's own calls.
    std::vector<std::string> outbox;
    bool delivering = false;
    bool page_loaded = false;           // the first load of its page finished
    // The watch on the current load of its page (see load_page): the timer,
    // how long it waits, the load's progress at its last look and whether
    // the load finished.
    guint load_watch = 0;
    unsigned load_wait_ms = 0;
    double load_progress = 0;
    bool load_finished = false;
    bool ever_mapped = false;           // the display server has shown it
    // The first show rehearsed (see rehearse_first_show): asked for before
    // the page loaded, or under way.
    bool rehearsal_asked = false;
    bool rehearsing = false;
    // A transparent window: whether it has an alpha visual, and whether its
    // page fills it (no compositor shows what lies under it now).
    bool alpha_visual = false;
    bool opaque = false;
    // A click-through see-through window hidden while no compositor runs
    // (it would black out all it covers), shown again when one starts.
    bool held_back = false;
    // Shows and focus requests made, and how many had been made when the
    // window last lost the focus (see hide_window_after_focus_loss).
    std::uint64_t shows = 0;
    std::uint64_t shows_at_focus_out = 0;
  };

  // Used by the signal callbacks of gtk_shell.cpp.
  void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(WebKitURISchemeRequest* request);
  gboolean on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_window_destroyed(Window& w);
  // Hides the window and waits until the server has unmapped it.
  void hide_here(Window& w);
  // Loads the window's page and watches the load until it finishes.
  void load_page(Window& w);
  void watch_load(Window& w);
  void look_at_load(Window& w);
  gboolean on_delete(Window& w);
  void on_automation_started(WebKitAutomationSession* session);
  WebKitWebView* automation_view();
  void forward_window_event(Window& w, WindowEvent::Kind kind);
  // Sends the events waiting for `w` as one script, unless one is on its way.
  void send_events(Window& w);
  static void on_events_run(GObject* view, GAsyncResult* result, gpointer self);

 protected:
  Result<void> emit_impl(std::string_view event, const json& payload, std::optional<std::string_view> to) override;

 private:
  // Runs `f` on the loop thread and waits for its value; `fallback` when the
  // loop has ended or is ending.
  template <class F, class R = std::invoke_result_t<F&>>
  R sync(F f, R fallback);
  bool may_run_inline() const;
  // Queues work for the loop thread. A waiting call's work is refused (false)
  // once the exit hook runs, decided under the same lock hold as the queue.
  bool enqueue(std::function<void()> work, bool for_waiting_call);
  static gboolean drain_queue(gpointer self);

  Window* find(std::string_view label);
  Result<Window*> need(std::string_view label);
  Result<void> create_window_here(const WindowSpec& spec);
  void start_rehearsal(Window& w);
  void end_rehearsal(Window& w);
  void on_mapped_event(Window& w);
  // Every transparent window follows the screen's compositor as it comes
  // and goes.
  void on_composited_changed();
  void handle_shell_command(Window& w, const std::string& cmd, const json& args, Responder responder);
  double scale_of(const Window& w) const;
  Rect outer_rect(const Window& w) const;  // physical
  std::vector<Monitor> monitors_here() const;

  LinuxShellOptions options_;
  WebKitWebContext* context_ = nullptr;   // own reference
  WebKitSettings* settings_ = nullptr;    // own reference
  // The page request left unanswered for a test (`unanswered_first_page_of`).
  WebKitURISchemeRequest* unanswered_ = nullptr;  // own reference
  bool left_unanswered_ = false;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Whether each window is shown (a rehearsal does not count), as the loop
  // thread last left it; read from any thread without waiting for the loop.
  void note_shown(const Window& w);
  mutable std::mutex shown_mutex_;
  std::map<std::string, bool, std::less<>> shown_;
  // Expires with the shell: callbacks that may come later check it.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<X11Shortcuts> shortcuts_;

  std::thread::id owner_thread_;   // the thread that initialised GTK and runs the loop
  mutable std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool running_ = false;
  bool exiting_ = false;   // on_exit is running or the loop ended: no more waiting calls
  bool finished_ = false;
  std::optional<int> exit_status_;
};

}  // namespace nimbrel
