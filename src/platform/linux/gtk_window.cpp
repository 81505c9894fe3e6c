// Windows by label: creation with the spec's flags, and the window requests
// and queries of the Shell seam.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/core.h>

#include "platform/linux/bridge_script.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/gtk_shell_sync.h"

namespace nimbrel {

namespace {

// Answers, once, everyone waiting for the window to be mapped.
void answer_mapped(GtkShell::Window& w) {
  auto waiting = std::exchange(w.on_mapped, {});
  for (auto& answer : waiting) answer();
}

constexpr const char* kClosing = "The program is closing.";

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

Rect scaled(const GdkRectangle& r, int scale) {
  return Rect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(0, r.width * scale)),
              static_cast<std::uint32_t>(std::max(0, r.height * scale))};
}

bool contains(const Rect& r, std::int32_t x, std::int32_t y) {
  return x >= r.x && y >= r.y && static_cast<std::int64_t>(x) < static_cast<std::int64_t>(r.x) + r.width &&
         static_cast<std::int64_t>(y) < static_cast<std::int64_t>(r.y) + r.height;
}

// The smallest and largest size both at width x height, so the window
// manager offers no resizing and the window takes every new size it is given.
void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void apply_icon(GtkWindow* window, const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != 32u * 32u * 4u) return;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// Whether the window shows what lies under its clear pixels now.
bool shows_through(const GtkShell::Window& w) {
  GdkScreen* screen = gdk_screen_get_default();
  return w.alpha_visual && screen != nullptr && gdk_screen_is_composited(screen) != FALSE;
}

// The bridge, the label and whether the page fills the window, for every
// page load of the window's view.
void add_init_script(const GtkShell::Window& w) {
  const std::string init = bridge::init_script(w.spec.label, w.opaque);
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);
}

}  // namespace

// ---- lookup --------------------------------------------------------------------

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<GtkShell::Window*> GtkShell::need(std::string_view label) {
  if (auto* w = find(label)) return w;
  return fail(fmt::format("There is no window labelled {}.", label));
}

double GtkShell::scale_of(const Window& w) const {
  return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(w.window)));
}

Rect GtkShell::outer_rect(const Window& w) const {
  const int scale = static_cast<int>(scale_of(w));
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk != nullptr && gtk_widget_get_mapped(w.window)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return scaled(frame, scale);
  }
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  return scaled(GdkRectangle{x, y, width, height}, scale);
}

// ---- creation --------------------------------------------------------------------

Result<void> GtkShell::create_window(const WindowSpec& spec) {
  return sync([this, spec] { return create_window_here(spec); }, Result<void>(fail(kClosing)));
}

Result<void> GtkShell::create_window_here(const WindowSpec& spec) {
  if (spec.label.empty()) return fail("A window needs a label.");
  if (find(spec.label) != nullptr) return fail(fmt::format("A window labelled {} already exists.", spec.label));

  auto entry = std::make_unique<Window>();
  Window& w = *entry;
  w.shell = this;
  w.label = spec.label;
  w.spec = spec;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  w.window = widget;
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_role(window, spec.label.c_str());
  gtk_window_set_decorated(window, spec.decorations);
  // A fixed size is kept by size hints (below): GTK's own non-resizable
  // window holds its first size and never shrinks on a resize request.
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  gtk_window_set_accept_focus(window, spec.focusable);
  gtk_window_set_focus_on_map(window, spec.focused && spec.focusable);
  apply_icon(window, options_.window_icon_rgba);
  // A transparent window gets an alpha visual whenever the screen has one,
  // so that it can be see-through as soon as a compositor runs. Without one
  // its clear pixels show black: its page is told so, and fills the window
  // with its card (on_composited_changed follows the compositor later).
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
      w.alpha_visual = true;
    }
    w.opaque = !shows_through(w);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  // The webview: its own content manager (the label is per window), the
  // shared context and, after the first, the web process of an existing view.
  w.content = webkit_user_content_manager_new();
  add_init_script(w);
  const std::string handler(bridge::kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, handler.c_str(), nullptr);
  g_signal_connect(w.content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_script_message(*win, value, reply);
                     return TRUE;
                   }),
                   &w);

  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
  // A related view shares that view's web process and takes its automation
  // flag from it (WebKit refuses the flag beside related-view).
  GObject* object = related != nullptr
                        ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                w.content, "settings", settings_, nullptr))
                        : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                w.content, "settings", settings_, "is-controlled-by-automation",
                                                options_.webdriver_automation ? TRUE : FALSE, nullptr));
  w.view = WEBKIT_WEB_VIEW(object);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));

  const int width = std::max(1, static_cast<int>(std::lround(spec.size.width)));
  const int height = std::max(1, static_cast<int>(std::lround(spec.size.height)));
  gtk_window_set_default_size(window, width, height);
  if (!spec.resizable) fix_size(window, width, height);

  // Signals.
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     return win->shell->on_decide_policy(*win, decision, type);
                   }),
                   &w);
  // Every permission a page asks for is answered here, at once: the
  // program's own page may use the microphone; anything else is refused (a
  // request nobody answers would be refused anyway, after the page waited).
  g_signal_connect(w.view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                     const auto* win = static_cast<Window*>(data);
                     bridge::PermissionAsk ask;
                     ask.page_uri = win->committed_uri;
                     if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
                       auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
                       ask.kind = bridge::PermissionKind::user_media;
                       ask.audio = webkit_user_media_permission_is_for_audio_device(media);
                       ask.video = webkit_user_media_permission_is_for_video_device(media);
                       ask.display = webkit_user_media_permission_is_for_display_device(media);
                     }
                     if (bridge::permission_allowed(ask)) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(w.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event == WEBKIT_LOAD_STARTED) win->load_finished = false;
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       const char* uri = webkit_web_view_get_uri(view);
                       win->committed_uri = uri ? uri : "";
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       win->load_finished = true;
                       win->page_loaded = true;
                       if (win->rehearsal_asked) win->shell->start_rehearsal(*win);
                       win->shell->forward_window_event(*win, WindowEvent::Kind::page_loaded);
                     }
                   }),
                   &w);
  g_signal_connect(w.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     std::fprintf(stderr, "[shell] the page of window %s ended; loading it again\n",
                                  win->label.c_str());
                     win->shell->load_page(*win);
                   }),
                   &w);
  g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_mapped_event(*win);
                     return FALSE;
                   }),
                   &w);
  for (const char* change : {"show", "hide"}) {
    g_signal_connect(widget, change, G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* win = static_cast<Window*>(data);
                       win->shell->note_shown(*win);
                     }),
                     &w);
  }
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     return win->shell->on_delete(*win);
                   }),
                   &w);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_window_destroyed(*win);
                   }),
                   &w);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->forward_window_event(*win, WindowEvent::Kind::focused);
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shows_at_focus_out = win->shows;
                     win->shell->forward_window_event(*win, WindowEvent::Kind::blurred);
                     return FALSE;
                   }),
                   &w);

  // Position: explicit, centred on the primary monitor, or the manager's.
  // The webview is realized too (its own window and input-method context),
  // so that the first show of a hidden window does no more than a later one.
  gtk_widget_realize(widget);
  gtk_widget_realize(GTK_WIDGET(w.view));
  const double scale = scale_of(w);
  if (spec.position) {
    gtk_window_move(window, to_logical(spec.position->x, scale), to_logical(spec.position->y, scale));
  } else if (spec.center) {
    if (auto primary = primary_monitor()) {
      const auto& b = primary->bounds;
      gtk_window_move(window, to_logical(b.x + (static_cast<double>(b.width) - width * scale) / 2, scale),
                      to_logical(b.y + (static_cast<double>(b.height) - height * scale) / 2, scale));
    }
  }
  if (spec.ignore_cursor_events) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
  }

  windows_.emplace(spec.label, std::move(entry));
  note_shown(w);
  load_page(w);
  if (spec.visible) gtk_widget_show(widget);
  return {};
}

void GtkShell::on_composited_changed() {
  for (auto& [label, entry] : windows_) {
    Window& w = *entry;
    if (!w.spec.transparent || w.opaque == !shows_through(w)) continue;
    w.opaque = !w.opaque;
    // The page loaded from now on, and the one shown now.
    webkit_user_content_manager_remove_all_scripts(w.content);
    add_init_script(w);
    const char* mark = w.opaque ? "document.documentElement.setAttribute('data-opaque-window', '')"
                                : "document.documentElement.removeAttribute('data-opaque-window')";
    webkit_web_view_evaluate_javascript(w.view, mark, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!w.spec.ignore_cursor_events) continue;
    if (w.opaque && gtk_widget_get_visible(w.window) && !w.rehearsing) {
      gtk_widget_hide(w.window);
      w.held_back = true;
    } else if (!w.opaque && w.held_back) {
      w.held_back = false;
      gtk_widget_show(w.window);
    }
  }
}

void GtkShell::forward_window_event(Window& w, WindowEvent::Kind kind) {
  const std::string label = w.label;
  dispatch_window_event(label, WindowEvent{kind, false});
}

gboolean GtkShell::on_delete(Window& w) {
  const std::string label = w.label;
  return dispatch_window_event(label, WindowEvent{WindowEvent::Kind::close_requested, false}) ? TRUE : FALSE;
}

namespace {

// How long a load of a window's page may go without progress before it is
// started again, the first time and at most (each new start waits twice as
// long as the one before).
constexpr unsigned kFirstLoadWaitMs = 5000;
constexpr unsigned kLongestLoadWaitMs = 60000;

}  // namespace

// WebKit can leave a load unfinished for ever: when it replaces its network
// process in the middle of the pages' loads (it ends one that does not
// answer in time, as on a busy machine), every committed page waits for
// ever and its window stays blank. So every load of a window's page is
// watched: one that has made no progress since the last look is started
// again.
void GtkShell::load_page(Window& w) {
  if (w.load_watch != 0) g_source_remove(w.load_watch);
  if (w.load_wait_ms == 0) w.load_wait_ms = kFirstLoadWaitMs;
  w.load_finished = false;
  w.load_progress = -1;
  const std::string url = bridge::page_url(w.spec.url);
  webkit_web_view_load_uri(w.view, url.c_str());
  watch_load(w);
}

void GtkShell::watch_load(Window& w) {
  w.load_watch = g_timeout_add(w.load_wait_ms,
                               +[](gpointer data) -> gboolean {
                                 auto* win = static_cast<Window*>(data);
                                 win->load_watch = 0;
                                 win->shell->look_at_load(*win);
                                 return G_SOURCE_REMOVE;
                               },
                               &w);
}

void GtkShell::look_at_load(Window& w) {
  if (w.load_finished) {
    w.load_wait_ms = kFirstLoadWaitMs;
    return;
  }
  const double progress = webkit_web_view_get_estimated_load_progress(w.view);
  if (progress > w.load_progress) {
    // Slow, not stuck: look again after the same wait.
    w.load_progress = progress;
    watch_load(w);
    return;
  }
  std::fprintf(stderr, "[shell] the page of window %s made no progress loading in %u s; loading it again\n",
               w.label.c_str(), w.load_wait_ms / 1000);
  w.load_wait_ms = std::min(w.load_wait_ms * 2, kLongestLoadWaitMs);
  load_page(w);
}

void GtkShell::on_window_destroyed(Window& w) {
  if (w.load_watch != 0) g_source_remove(w.load_watch);
  answer_mapped(w);
  const std::string label = w.label;
  g_signal_handlers_disconnect_by_data(w.content, &w);
  webkit_user_content_manager_unregister_script_message_handler(w.content, std::string(bridge::kHandlerName).c_str());
  g_object_unref(w.content);
  windows_.erase(label);  // `w` is gone from here on
  {
    std::lock_guard lock(shown_mutex_);
    shown_.erase(label);
  }
  dispatch_window_event(label, WindowEvent{WindowEvent::Kind::destroyed, false});
}

bool GtkShell::has_window(std::string_view label) {
  return sync([this, label = std::string(label)] { return find(label) != nullptr; }, false);
}

// ---- requests ------------------------------------------------------------------------

#define NIMBREL_WINDOW_OP(body)                                                           \
  sync(                                                                                   \
      [&, this, label = std::string(label)]() -> Result<void> {                           \
        auto found = need(label);                                                         \
        if (!found) return fail(found.error());                                           \
        Window& w = **found;                                                              \
        body;                                                                             \
        return {};                                                                        \
      },                                                                                  \
      Result<void>(fail(kClosing)))

Result<void> GtkShell::show_window(std::string_view label) {
  // A click-through see-through window asked to show while no compositor
  // runs stays held back (it would black out all it covers) until one starts.
  return NIMBREL_WINDOW_OP({
    end_rehearsal(w);
    ++w.shows;
    w.held_back = w.spec.transparent && w.spec.ignore_cursor_events && w.opaque;
    if (!w.held_back) gtk_widget_show(w.window);
  });
}

Result<void> GtkShell::hide_window(std::string_view label) {
  // Waits until the server has unmapped it, so that what a caller does next
  // over another connection (a capture) finds it gone.
  return NIMBREL_WINDOW_OP(hide_here(w));
}

void GtkShell::hide_here(Window& w) {
  end_rehearsal(w);
  w.held_back = false;
  gtk_widget_hide(w.window);
  gdk_display_sync(gtk_widget_get_display(w.window));
  answer_mapped(w);  // it will not be mapped now
}

Result<bool> GtkShell::hide_window_after_focus_loss(std::string_view label) {
  return sync(
      [this, label = std::string(label)]() -> Result<bool> {
        auto found = need(label);
        if (!found) return fail(found.error());
        Window& w = **found;
        // A loss from before the last show or focus request is not this show's.
        if (w.shows != w.shows_at_focus_out || !gtk_widget_get_visible(w.window)) return false;
        hide_here(w);
        return true;
      },
      Result<bool>(fail(kClosing)));
}

Result<void> GtkShell::close_window(std::string_view label) {
  return NIMBREL_WINDOW_OP(gtk_widget_destroy(w.window));
}

namespace {

void present(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // The server's time, so the window manager does not treat it as an old
  // request and refuse the focus.
  const guint32 time = gdk != nullptr ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window), time);
}

void move_to(GtkWidget* window, PhysicalPosition position, double scale) {
  const int x = to_logical(position.x, scale);
  const int y = to_logical(position.y, scale);
  gtk_window_move(GTK_WINDOW(window), x, y);
  // A hidden window gets its position when GTK maps it, but GTK leaves it
  // where it is when the position equals its own last request, though a move
  // made while the window was shown (which goes straight to the server) took
  // it elsewhere since. Moving the hidden X window too makes the next show
  // open where asked.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk != nullptr && !gtk_widget_get_mapped(window)) gdk_window_move(gdk, x, y);
}

}  // namespace

Result<void> GtkShell::focus_window(std::string_view label) {
  return NIMBREL_WINDOW_OP({
    end_rehearsal(w);
    ++w.shows;
    present(w.window);
  });
}

void GtkShell::show_window_at(std::string_view label, Placement place, OnMapped mapped) {
  auto work = [this, label = std::string(label), place = std::move(place), mapped = std::move(mapped)]() mutable {
    Window* w = find(label);
    if (w == nullptr) {
      if (mapped) mapped();
      return;
    }
    end_rehearsal(*w);
    ++w->shows;
    if (place) move_to(w->window, place(monitors_here()), scale_of(*w));
    // A window that is on screen already gets no new map notice.
    const bool was_mapped = gtk_widget_get_mapped(w->window) != FALSE;
    gtk_widget_show(w->window);
    present(w->window);
    if (mapped) {
      w->on_mapped.push_back(std::move(mapped));
      if (was_mapped) answer_mapped(*w);
    }
  };
  if (on_loop_thread()) {
    work();
  } else {
    post(std::move(work));
  }
}

void GtkShell::on_mapped_event(Window& w) {
  w.ever_mapped = true;
  answer_mapped(w);
  if (!w.rehearsing) return;
  // Hidden again once GTK is done with the map.
  post([this, label = w.label] {
    if (Window* found = find(label)) end_rehearsal(*found);
  });
}

void GtkShell::rehearse_first_show(std::string_view label) {
  post([this, label = std::string(label)] {
    Window* w = find(label);
    if (w == nullptr) return;
    w->rehearsal_asked = true;
    if (w->page_loaded) start_rehearsal(*w);
  });
}

void GtkShell::start_rehearsal(Window& w) {
  w.rehearsal_asked = false;
  if (w.rehearsing || w.ever_mapped || gtk_widget_get_visible(w.window)) return;
  w.rehearsing = true;
  // No pixel of it is drawn (an empty shape, and no opacity under a
  // compositor), no click reaches it, and the window manager neither
  // focuses it nor lists it on a taskbar it is not on already.
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_shape_combine_region(w.window, empty);
  gtk_widget_input_shape_combine_region(w.window, empty);
  cairo_region_destroy(empty);
  gtk_widget_set_opacity(w.window, 0.0);
  gtk_window_set_accept_focus(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
  gtk_widget_show(w.window);
}

void GtkShell::end_rehearsal(Window& w) {
  if (!w.rehearsing) return;
  w.rehearsing = false;
  gtk_widget_hide(w.window);
  gtk_widget_shape_combine_region(w.window, nullptr);
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(w.window, w.spec.ignore_cursor_events ? empty : nullptr);
  cairo_region_destroy(empty);
  gtk_widget_set_opacity(w.window, 1.0);
  gtk_window_set_accept_focus(GTK_WINDOW(w.window), w.spec.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(w.window), w.spec.focused && w.spec.focusable);
}

Result<void> GtkShell::unminimize_window(std::string_view label) {
  return NIMBREL_WINDOW_OP({
    end_rehearsal(w);
    gtk_window_deiconify(GTK_WINDOW(w.window));
  });
}

Result<void> GtkShell::center_window(std::string_view label) {
  return NIMBREL_WINDOW_OP({
    const Rect outer = outer_rect(w);
    std::optional<Monitor> on;
    for (const auto& m : monitors_here()) {
      if (contains(m.bounds, outer.x + static_cast<std::int32_t>(outer.width / 2),
                   outer.y + static_cast<std::int32_t>(outer.height / 2))) {
        on = m;
      }
    }
    if (!on) on = primary_monitor();
    if (on) {
      const double scale = scale_of(w);
      const auto& b = on->bounds;
      gtk_window_move(GTK_WINDOW(w.window),
                      to_logical(b.x + (static_cast<double>(b.width) - outer.width) / 2, scale),
                      to_logical(b.y + (static_cast<double>(b.height) - outer.height) / 2, scale));
    }
  });
}

Result<void> GtkShell::set_window_size(std::string_view label, LogicalSize size) {
  return NIMBREL_WINDOW_OP({
    const int width = std::max(1, static_cast<int>(std::lround(size.width)));
    const int height = std::max(1, static_cast<int>(std::lround(size.height)));
    w.spec.size = size;
    if (!w.spec.resizable) fix_size(GTK_WINDOW(w.window), width, height);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
  });
}

Result<void> GtkShell::set_window_position(std::string_view label, PhysicalPosition position) {
  return NIMBREL_WINDOW_OP(move_to(w.window, position, scale_of(w)));
}

Result<void> GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return NIMBREL_WINDOW_OP({
    end_rehearsal(w);
    w.spec.ignore_cursor_events = ignore;
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
  });
}

#undef NIMBREL_WINDOW_OP

// ---- queries ------------------------------------------------------------------------------

#define NIMBREL_WINDOW_QUERY(Type, expr)                                          \
  sync(                                                                           \
      [this, label = std::string(label)]() -> Result<Type> {                      \
        auto found = need(label);                                                 \
        if (!found) return fail(found.error());                                   \
        Window& w = **found;                                                      \
        return expr;                                                              \
      },                                                                          \
      Result<Type>(fail(kClosing)))

Result<PhysicalPosition> GtkShell::window_position(std::string_view label) {
  return NIMBREL_WINDOW_QUERY(PhysicalPosition, (PhysicalPosition{outer_rect(w).x, outer_rect(w).y}));
}

Result<PhysicalSize> GtkShell::window_size(std::string_view label) {
  return NIMBREL_WINDOW_QUERY(PhysicalSize, (PhysicalSize{outer_rect(w).width, outer_rect(w).height}));
}

void GtkShell::note_shown(const Window& w) {
  const bool shown = gtk_widget_get_visible(w.window) != FALSE && !w.rehearsing;
  std::lock_guard lock(shown_mutex_);
  shown_[w.label] = shown;
}

Result<bool> GtkShell::window_visible(std::string_view label) {
  // Answered at once from what the loop thread last did: a shake asks this
  // first, and start-up work may hold the loop for a while.
  std::lock_guard lock(shown_mutex_);
  const auto found = shown_.find(label);
  if (found == shown_.end()) return fail(fmt::format("There is no window labelled {}.", label));
  return found->second;
}

Result<bool> GtkShell::window_minimized(std::string_view label) {
  return NIMBREL_WINDOW_QUERY(bool, ([&] {
                                GdkWindow* gdk = gtk_widget_get_window(w.window);
                                return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
                              }()));
}

Result<double> GtkShell::window_scale_factor(std::string_view label) {
  return NIMBREL_WINDOW_QUERY(double, scale_of(w));
}

Result<std::optional<Monitor>> GtkShell::window_monitor(std::string_view label) {
  return NIMBREL_WINDOW_QUERY(std::optional<Monitor>, ([&]() -> std::optional<Monitor> {
                                const Rect r = outer_rect(w);
                                auto all = monitors_here();
                                for (const auto& m : all) {
                                  if (contains(m.bounds, r.x, r.y)) return m;
                                }
                                if (!all.empty()) return all.front();
                                return std::nullopt;
                              }()));
}

Result<std::optional<WindowId>> GtkShell::native_window(std::string_view label) {
  // The toplevel's X window is the client window the desktop backend lists.
  return NIMBREL_WINDOW_QUERY(std::optional<WindowId>, ([&]() -> std::optional<WindowId> {
                                GdkWindow* gdk = gtk_widget_get_window(w.window);
                                if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
                                return static_cast<WindowId>(gdk_x11_window_get_xid(gdk));
                              }()));
}

#undef NIMBREL_WINDOW_QUERY

std::vector<Monitor> GtkShell::monitors_here() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  if (options_.monitors) {
    // GTK 3 on X11 draws every window at the screen's one scale.
    GdkMonitor* any = gdk_display_get_monitor(display, 0);
    const int scale = any != nullptr ? std::max(1, gdk_monitor_get_scale_factor(any)) : 1;
    out = options_.monitors();
    for (auto& m : out) m.scale_factor = scale;
    return out;
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);  // _NET_WORKAREA on X11
    Monitor out_m;
    const char* model = gdk_monitor_get_model(m);
    out_m.name = model != nullptr ? model : fmt::format("monitor-{}", i);
    out_m.bounds = scaled(geometry, scale);
    out_m.work_area = scaled(work, scale);
    out_m.scale_factor = scale;
    out_m.primary = primary != nullptr ? m == primary : i == 0;
    out.push_back(std::move(out_m));
  }
  return out;
}

std::vector<Monitor> GtkShell::monitors() {
  return sync([this] { return monitors_here(); }, std::vector<Monitor>{});
}

bool GtkShell::transparent_windows() {
  // A compositor owns the screen's _NET_WM_CM_S<n> selection (GDK watches it)
  // and blends windows of an alpha visual over what lies under them.
  return sync(
      [] {
        GdkScreen* screen = gdk_screen_get_default();
        return screen != nullptr && gdk_screen_get_rgba_visual(screen) != nullptr &&
               gdk_screen_is_composited(screen) != FALSE;
      },
      false);
}

std::optional<Monitor> GtkShell::primary_monitor() {
  auto all = monitors();
  for (auto& m : all) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

}  // namespace nimbrel
