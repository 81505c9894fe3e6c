#include "platform/linux/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "platform/linux/bridge_script.h"
#include "platform/linux/gtk_shell_sync.h"
#include "platform/linux/gtk_tray.h"
#include "platform/linux/x11_shortcuts.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's exit check in the sanitize build. A program that brings up
// GTK and WebKit ends with blocks that the system libraries allocate and keep
// for the whole process, never freed and never ours; with full stacks
// (ASAN_OPTIONS=fast_unwind_on_malloc=0, the shipped program quitting from
// the tray) every leak reported is allocated inside
// - fontconfig: its configuration and the font patterns pango's font map
//   caches (FcInitLoadConfigAndFonts, FcFontSetMatch, FcFontRenderPrepare,
//   FcDefaultSubstitute, FcValueSave); fontconfig frees them only in FcFini,
//   which GTK never calls;
// - JavaScriptCore: the atom strings JSGlobalObject::init makes
//   (WTF::AtomStringImpl::addLiteral), kept for the process's lifetime.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
#endif

namespace nimbrel {

namespace {

// Answers a page's call on the loop thread; holds the reply until then.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The last owner may be any thread; the release itself happens on the
    // loop thread.
    auto* r = reply;
    auto* c = context;
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
          webkit_script_message_reply_unref(pair->first);
          g_object_unref(pair->second);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<WebKitScriptMessageReply*, JSCContext*>(r, c));
  }
  void answer(const Result<json>& result) {
    if (result) {
      answer_text(result->dump(-1, ' ', false, json::error_handler_t::replace));
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
  }
  // An answer given as its JSON text.
  void answer_text(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

std::string owned_text(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Nimbrel is an X11 program: GTK gets the X11 backend whatever GDK_BACKEND
// names (on a Wayland session that is XWayland). The variable stays set to
// x11, since WebKit's web processes start GTK too and end at once when it
// names a display they cannot open.
void use_x11_backend() {
  const char* asked = std::getenv("GDK_BACKEND");
  if (asked != nullptr && std::string_view(asked) != "x11") {
    std::fprintf(stderr, "[shell] GDK_BACKEND=%s ignored: Nimbrel uses the X11 backend\n", asked);
    setenv("GDK_BACKEND", "x11", 1);
  }
  gdk_set_allowed_backends("x11");
}

}  // namespace

// ---- construction ------------------------------------------------------------

GtkShell::GtkShell(LinuxShellOptions options) : options_(std::move(options)) {}

GtkShell::~GtkShell() {
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
  shortcuts_.reset();
  tray_.reset();
  if (unanswered_ != nullptr) g_object_unref(unanswered_);
  while (!windows_.empty()) {
    auto* widget = windows_.begin()->second->window;
    gtk_widget_destroy(widget);  // the destroy handler erases the entry
  }
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
}

Result<void> GtkShell::init() {
  g_set_prgname("nimbrel");
  g_set_application_name("Nimbrel");
  use_x11_backend();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(fmt::format("Cannot open display \"{}\"", display != nullptr ? display : ""));
  }
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return fail("Nimbrel needs an X11 display.");
  owner_thread_ = std::this_thread::get_id();

  // One context for every webview: one network process, and related views
  // share one web process.
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(bridge::kScheme);
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->on_scheme_request(request); },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The page's script and style sheet are fetched in CORS mode (crossorigin).
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (options_.webdriver_automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       static_cast<GtkShell*>(self)->on_automation_started(session);
                     }),
                     this);
  }

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings_, options_.webdriver_automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
  // Dictation records the microphone (getUserMedia); the permission handler
  // lets only the program's own pages have it.
  webkit_settings_set_enable_media_stream(settings_, TRUE);
  // The pages are small panels; drawing them without the accelerated
  // compositor keeps the shared web process well over 100 MB smaller.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect(screen, "composited-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer self) { static_cast<GtkShell*>(self)->on_composited_changed(); }),
                     this);
  }

  shortcuts_ = std::make_unique<X11Shortcuts>();
  return {};
}

// ---- loop --------------------------------------------------------------------

bool GtkShell::may_run_inline() const {
  // Before the loop runs, the thread that set GTK up may use it directly.
  return std::this_thread::get_id() == owner_thread_;
}

bool GtkShell::on_loop_thread() const {
  std::lock_guard lock(queue_mutex_);
  return running_ && !finished_ && std::this_thread::get_id() == owner_thread_;
}

void GtkShell::post(std::function<void()> work) { enqueue(std::move(work), false); }

bool GtkShell::enqueue(std::function<void()> work, bool for_waiting_call) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (finished_ || (for_waiting_call && exiting_)) return false;
    queue_.push_back(std::move(work));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_queue, this, nullptr);
  return true;
}

gboolean GtkShell::drain_queue(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mutex_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  while (!batch.empty()) {
    auto work = std::move(batch.front());
    batch.pop_front();
    work();
  }
  return G_SOURCE_REMOVE;
}

namespace {

// A signal that asks the program to end (a session logout, `kill`, a service
// stop, Ctrl+C) quits it as the tray's Quit does: the loop ends and the exit
// hook runs. GLib turns the signal into a source on this loop, so no work
// happens inside the signal handler. The handlers stay until `run` returns:
// a second signal while the exit hook ends the children changes nothing.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(GtkShell& shell) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
      sources_.push_back(g_unix_signal_add(
          sig,
          +[](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->request_exit(0);
            return G_SOURCE_CONTINUE;
          },
          &shell));
    }
  }
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;
  ~QuitOnSignals() {
    for (const guint id : sources_) g_source_remove(id);
  }

 private:
  std::vector<guint> sources_;
};

}  // namespace

int GtkShell::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  const QuitOnSignals quit_on_signals(*this);
  {
    std::lock_guard lock(queue_mutex_);
    running_ = true;
  }
  for (const auto& spec : options_.static_windows) {
    if (auto made = create_window_here(spec); !made) {
      std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
      std::lock_guard lock(queue_mutex_);
      finished_ = true;
      return 101;
    }
  }
  if (on_ready) post(std::move(on_ready));
  bool quit_early;
  {
    std::lock_guard lock(queue_mutex_);
    quit_early = exit_status_.has_value() && queue_.empty();
  }
  if (!quit_early) gtk_main();
  // Work queued before the exit request still runs, in order. The queue is
  // taken and waiting calls are refused in one lock hold: a waiting call
  // queued after the last batch would wait for the exit hook, which may be
  // waiting for that very caller.
  std::deque<std::function<void()>> last;
  {
    std::lock_guard lock(queue_mutex_);
    exiting_ = true;
    last.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& work : last) work();
  last.clear();
  if (on_exit) on_exit();
  std::deque<std::function<void()>> dropped;
  int status;
  {
    std::lock_guard lock(queue_mutex_);
    finished_ = true;
    dropped.swap(queue_);
    status = exit_status_.value_or(0);
  }
  return status;
}

void GtkShell::request_exit(int status) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!exit_status_) exit_status_ = status;
  }
  g_idle_add(
      +[](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// ---- events ------------------------------------------------------------------

Result<void> GtkShell::emit_impl(std::string_view event, const json& payload, std::optional<std::string_view> to) {
  auto entry = std::make_shared<std::string>(bridge::event_entry(event, payload, to));
  std::optional<std::string> target = to ? std::optional<std::string>(std::string(*to)) : std::nullopt;
  auto deliver = [this, entry, target] {
    for (auto& [label, w] : windows_) {
      if (target && label != *target) continue;
      w->outbox.push_back(*entry);
      if (!w->delivering) send_events(*w);
    }
  };
  if (on_loop_thread()) {
    deliver();
  } else {
    post(std::move(deliver));
  }
  return {};
}

namespace {
// What the end of an events script needs: the shell, if it still exists.
struct EventsSent {
  GtkShell* shell;
  std::weak_ptr<void> alive;
};
// At most this many events, or about this many bytes of them, go into one
// script, so that the page's turn on one stays short.
constexpr std::size_t kEventsPerScript = 2000;
constexpr std::size_t kEventBytesPerScript = 1 << 20;
}  // namespace

void GtkShell::send_events(Window& w) {
  if (w.outbox.empty()) return;
  std::size_t count = 0;
  std::size_t bytes = 0;
  while (count < w.outbox.size() && count < kEventsPerScript && (count == 0 || bytes < kEventBytesPerScript)) {
    bytes += w.outbox[count].size();
    ++count;
  }
  std::vector<std::string> batch(std::make_move_iterator(w.outbox.begin()),
                                 std::make_move_iterator(w.outbox.begin() + static_cast<std::ptrdiff_t>(count)));
  w.outbox.erase(w.outbox.begin(), w.outbox.begin() + static_cast<std::ptrdiff_t>(count));
  const std::string script = bridge::events_script(batch);
  w.delivering = true;
  // A page that cannot take the events misses them; nobody is told.
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &GtkShell::on_events_run, new EventsSent{this, alive_});
}

void GtkShell::on_events_run(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  const std::unique_ptr<EventsSent> sent(static_cast<EventsSent*>(data));
  // The shell, or the window, may be gone by now.
  if (sent->alive.expired()) return;
  auto* shell = sent->shell;
  for (auto& [label, w] : shell->windows_) {
    if (G_OBJECT(w->view) != view) continue;
    w->delivering = false;
    shell->send_events(*w);
    return;
  }
}

// ---- the command bridge --------------------------------------------------------

void GtkShell::on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  const char* current = webkit_web_view_get_uri(w.view);
  const bool local = current != nullptr && bridge::is_app_url(current) && bridge::is_app_url(w.committed_uri);
  auto message = bridge::parse_message(owned_text(jsc_value_to_json(value, 0)));
  const std::string cmd = message ? message->cmd : std::string("(unnamed)");
  const bool known = std::ranges::find(options_.command_windows, w.label) != options_.command_windows.end();
  if (!local || !known) {
    std::fprintf(stderr, "[shell] refused %s from window %s\n", cmd.c_str(), w.label.c_str());
    pending->answer(fail(bridge::refusal(cmd)));
    return;
  }
  if (!message) {
    pending->answer(fail(message.error()));
    return;
  }
  // The reply goes back on the loop thread.
  auto on_loop = [this](std::function<void()> deliver) {
    if (on_loop_thread()) {
      deliver();
    } else {
      post(std::move(deliver));
    }
  };
  Responder responder(
      [on_loop, pending](Result<json> result) {
        on_loop([pending, result = std::move(result)] { pending->answer(result); });
      },
      [on_loop, pending](std::string text) {
        on_loop([pending, text = std::move(text)] { pending->answer_text(text); });
      });
  if (message->cmd.starts_with("plugin:")) {
    handle_shell_command(w, message->cmd, message->args, std::move(responder));
    return;
  }
  dispatch_invoke(Invocation{w.label, std::move(message->cmd), std::move(message->args), std::move(responder)});
}

void GtkShell::handle_shell_command(Window& w, const std::string& cmd, const json& args, Responder responder) {
  if (!options_.shell_command_allowed || !options_.shell_command_allowed(cmd, w.label, true)) {
    responder.answer(fail(bridge::refusal(cmd)));
    return;
  }
  const std::string label = w.label;
  auto done = [&](Result<void> r) { responder.answer(r ? Result<json>(json(nullptr)) : Result<json>(fail(r.error()))); };
  if (cmd == "plugin:window|hide") return done(hide_window(label));
  if (cmd == "plugin:window|show") return done(show_window(label));
  if (cmd == "plugin:window|set_focus") return done(focus_window(label));
  if (cmd == "plugin:window|center") return done(center_window(label));
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") return done({});
  if (cmd == "plugin:window|start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return done(fail("There is no pointer to drag with."));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    return done({});
  }
  if (cmd == "plugin:shell|open") {
    auto path = args.find("path");
    if (path == args.end() || !path->is_string()) return done(fail("The address to open is missing."));
    const auto& uri = path->get_ref<const std::string&>();
    if (!bridge::openable_address(uri)) return done(fail("Only web, mail and telephone addresses can be opened."));
    if (!options_.open_uri) return done(fail("Addresses cannot be opened here."));
    return done(options_.open_uri(uri));
  }
  responder.answer(fail(fmt::format("Command {} not found", cmd)));
}

// ---- embedded assets -------------------------------------------------------------

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!options_.unanswered_first_page_of.empty() && !left_unanswered_ && uri != nullptr) {
    const Window* w = find(options_.unanswered_first_page_of);
    if (w != nullptr && webkit_uri_scheme_request_get_web_view(request) == w->view &&
        uri == bridge::page_url(w->spec.url)) {
      left_unanswered_ = true;
      unanswered_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
      return;
    }
  }
  auto path = uri ? bridge::app_path(uri) : std::nullopt;
  std::optional<Asset> asset;
  if (path) asset = lookup_asset(*path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type goes into the headers too: replacing the headers drops the one
  // set_content_type recorded, and with nosniff a style sheet without its
  // type is ignored.
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  if (!asset->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- navigation --------------------------------------------------------------------

gboolean GtkShell::on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (bridge::is_app_url(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Test-only: lets an end-to-end test put a foreign page into a window to
    // prove that such a page cannot call commands.
    if (options_.webdriver_automation &&
        (uri == "about:blank" || uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://localhost:"))) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  const bool link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && webkit_navigation_action_is_user_gesture(action) && bridge::openable_address(uri) && options_.open_uri) {
    if (auto opened = options_.open_uri(uri); !opened) {
      std::fprintf(stderr, "[shell] could not open a link from window %s: %s\n", w.label.c_str(),
                   opened.error().c_str());
    }
  }
  return TRUE;
}

// ---- tray and shortcuts ------------------------------------------------------------

Result<void> GtkShell::set_tray(const TraySpec& spec) {
  return sync(
      [this, spec]() -> Result<void> {
        if (!tray_) tray_ = std::make_unique<GtkTray>([this](const std::string& id) { dispatch_tray_item(id); });
        return tray_->set(spec);
      },
      Result<void>(fail("The program is closing.")));
}

Result<void> GtkShell::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  return sync(
      [this, accelerator = std::string(accelerator), handler = std::move(handler)]() mutable -> Result<void> {
        return shortcuts_->add(accelerator, std::move(handler));
      },
      Result<void>(fail("The program is closing.")));
}

void GtkShell::unregister_all_shortcuts() {
  sync(
      [this] {
        shortcuts_->clear();
        return true;
      },
      false);
}

// ---- automation (test-only) ---------------------------------------------------------

void GtkShell::on_automation_started(WebKitAutomationSession* session) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "nimbrel");
  webkit_application_info_set_version(info, 2, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<GtkShell*>(self)->automation_view();
                   }),
                   this);
}

WebKitWebView* GtkShell::automation_view() {
  // The driver's first browsing context is the welcome window's webview
  // (or any window when there is none).
  Window* w = find("welcome");
  if (w == nullptr && !windows_.empty()) w = windows_.begin()->second.get();
  if (w == nullptr) return nullptr;
  gtk_widget_show(w->window);
  return WEBKIT_WEB_VIEW(g_object_ref(w->view));
}

// ---- factory ---------------------------------------------------------------------------

Result<std::unique_ptr<Shell>> make_linux_shell(LinuxShellOptions options) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto ok = shell->init(); !ok) return fail(ok.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace nimbrel
