#pragma once
// The shell seam: Nimbrel's own windows (webviews by label), the event loop,
// the command bridge between pages and the core, events to pages, the tray,
// global shortcuts and exit.
//
// Portable rules live here once (non-virtual members); backends implement the
// protected *_impl hooks:
//  - every command call carries the label that the core gave the calling
//    webview when it created it; a page can never choose its label;
//  - an unknown command is answered "Command {} not found" by the bridge;
//  - event names are checked before anything reaches a page.
//
// Window members may be called from any thread; a backend marshals them to
// the loop thread and waits (a call made on the loop thread runs inline).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/types.h"

namespace nimbrel {

using nlohmann::json;

// ---- command bridge -------------------------------------------------------

// A command's answer. Records keep their field order (get_config answers the
// settings record in field order), so answers are insertion-ordered JSON;
// objects built from sorted `json` values keep ascending key order.
using Answer = nlohmann::ordered_json;

// An answer given as its compact JSON text: for a value that would take many
// times its text's size as a tree (the history list), built as text only.
struct AnswerText {
  std::string json;
};

// The one-time answer of a command call. Copies share the same call; the
// first answer wins and later ones are dropped, so every call is answered at
// most once whatever path a body takes.
class Responder {
 public:
  using Sink = std::function<void(Result<Answer>)>;
  // Receives the answers given as text, as they are.
  using TextSink = std::function<void(std::string json)>;
  Responder() = default;
  explicit Responder(Sink sink, TextSink text_sink = nullptr);

  void answer(Result<Answer> result) const;
  // Without a text sink, the value read back from the text goes to the sink.
  void answer(AnswerText text) const;
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> done{false};
    Sink sink;
    TextSink text_sink;
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string label;   // assigned by the core when it created the webview
  std::string command;
  json args;           // the page's argument object
  Responder responder;
};

// Returns false when the command name is not known; the bridge then answers.
using CommandHandler = std::function<bool(Invocation&)>;

// ---- windows --------------------------------------------------------------

struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // page of the embedded interface
  std::string title = "Nimbrel";
  LogicalSize size{400, 300};
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focused = true;
  bool focusable = true;
  bool skip_taskbar = false;
  bool shadow = true;
  bool center = false;
  bool content_protected = false;      // excluded from screen capture
  bool ignore_cursor_events = false;   // clicks pass through
  std::optional<PhysicalPosition> position;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, blurred, moved, resized, page_loaded };
  Kind kind = Kind::close_requested;
  bool prevent_close = false;  // a handler sets it on close_requested
};

using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

// ---- tray and shortcuts ---------------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  std::vector<TrayItem> items;
};

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(ShortcutState)>;

// An embedded asset served to the pages.
struct Asset {
  std::string mime_type;
  std::string bytes;
  std::string content_security_policy;  // empty: none
};
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

// ---- the seam -------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // The core's command handler; set once before the loop runs.
  void set_command_handler(CommandHandler handler);
  void set_window_event_handler(WindowEventHandler handler);
  void set_tray_handler(std::function<void(const std::string& item_id)> handler);
  void set_asset_provider(AssetProvider provider);

  // Emits an event to every window (`to` empty) or to the window with that
  // label. Names other than [A-Za-z0-9-/:_]+ are refused.
  Result<void> emit(std::string_view event, const json& payload,
                    std::optional<std::string_view> to = std::nullopt);
  static Result<void> check_event_name(std::string_view event);

  // Event loop. `run` blocks on the calling thread (which becomes the loop
  // thread), calls `on_ready` once the loop works, and returns the status of
  // the first exit request after calling `on_exit` on the loop thread.
  virtual int run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void request_exit(int status) = 0;
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_loop_thread() const = 0;

  // Windows by label.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  // Hides the window for a loss of focus its page reported, unless the
  // window was shown or focused again since it last lost the focus: the page
  // answers a loss on its own time, and one that belonged to an earlier show
  // (a shake hides the window and shows it again) must not hide the new one.
  // Answers whether it hid the window.
  virtual Result<bool> hide_window_after_focus_loss(std::string_view label) {
    auto hidden = hide_window(label);
    if (!hidden) return fail(hidden.error());
    return true;
  }
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> center_window(std::string_view label) = 0;
  virtual Result<void> set_window_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<void> set_window_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual Result<PhysicalPosition> window_position(std::string_view label) = 0;  // outer
  virtual Result<PhysicalSize> window_size(std::string_view label) = 0;          // outer
  // Answered at once, from what the loop thread last did (a show or hide
  // posted and not yet run is not counted), without waiting for the loop.
  virtual Result<bool> window_visible(std::string_view label) = 0;
  virtual Result<bool> window_minimized(std::string_view label) = 0;
  virtual Result<double> window_scale_factor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> window_monitor(std::string_view label) = 0;
  // The window's id as the Desktop seam names windows; none before the
  // window exists on screen.
  virtual Result<std::optional<WindowId>> native_window(std::string_view label) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // Whether a transparent window shows what lies under it: false without a
  // compositor, where its clear pixels are painted black.
  virtual bool transparent_windows() = 0;

  // Where a window goes among the shell's monitors.
  using Placement = std::function<PhysicalPosition(const std::vector<Monitor>& monitors)>;
  // Called on the loop thread once the window is on screen.
  using OnMapped = std::function<void()>;
  // Moves the window to where `place` puts it, shows it and gives it the
  // focus, as one request to the loop thread that the caller does not wait
  // for. A step that fails is skipped and the next is still made; a window
  // that does not exist makes it do nothing. `mapped`, when given, is called
  // once the display server shows the window (at once when it already did),
  // or when the window does not exist or goes first, so a caller that waits
  // for it is always answered.
  virtual void show_window_at(std::string_view label, Placement place, OnMapped mapped = {}) = 0;
  // Shows a hidden window once where nothing of it can be seen, clicked or
  // focused, and hides it again once the display server shows it, so that
  // its first real show costs no more than a later one. It waits for the
  // window's page to load, and is not waited for. A request to show, hide or
  // focus the window ends it first, and meanwhile the window counts as not
  // visible. Nothing for a window shown before.
  virtual void rehearse_first_show(std::string_view /*label*/) {}

  // Tray icon with its menu; calling again replaces the menu.
  virtual Result<void> set_tray(const TraySpec& spec) = 0;

  // Global shortcuts ("Ctrl+Alt+Space"); an error when the combination is taken.
  virtual Result<void> register_shortcut(std::string_view accelerator, ShortcutHandler handler) = 0;
  virtual void unregister_all_shortcuts() = 0;

 protected:
  // Backends call this for every command call a page makes, with the label
  // the core assigned to that webview.
  void dispatch_invoke(Invocation invocation);
  // Backends call this for window events; returns whether a close was prevented.
  bool dispatch_window_event(const std::string& label, WindowEvent event);
  void dispatch_tray_item(const std::string& item_id);
  std::optional<Asset> lookup_asset(std::string_view path);

  virtual Result<void> emit_impl(std::string_view event, const json& payload,
                                 std::optional<std::string_view> to) = 0;

 private:
  std::mutex handlers_mutex_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  std::function<void(const std::string&)> tray_handler_;
  AssetProvider asset_provider_;
};

}  // namespace nimbrel
