// Top-level windows through the window manager's EWMH properties: the
// stacking list (bottom to top) gives the order, _NET_ACTIVE_WINDOW the
// foreground, _NET_WM_PID the owning process. Without a window manager the
// root's mapped children stand in.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "platform/linux/linux_desktop.h"

namespace nimbrel {

namespace {

// The right and bottom edges are outside: x = -100 with width 50 covers -100 up to but not
// including -50. The sums are made in double because adding a negative int to an unsigned width
// would wrap.
bool contains(const Rect& r, ScreenPoint p) {
  return p.x >= r.x && p.y >= r.y && p.x < double(r.x) + r.width && p.y < double(r.y) + r.height;
}

// Sent to the root with the two substructure masks, the event reaches the window manager, which
// selects them there. The message has room for five longs, so data must hold no more than that.
void send_client_message(Display* d, Window root, Window window, Atom type, std::initializer_list<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  int i = 0;
  for (long value : data) event.xclient.data.l[i++] = value;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

std::vector<Window> LinuxDesktop::stacking_front_to_back() {
  Display* d = display_.get();
  auto list = x11::get_longs(d, root_, x11::atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  // This list is in mapping order, not stacking order, so the fallback puts the window mapped last
  // in front.
  if (list.empty()) list = x11::get_longs(d, root_, x11::atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
  std::vector<Window> out;
  if (!list.empty()) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(static_cast<Window>(*it));
    return out;
  }
  // No window manager: the root's own children, top first.
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root_, &root_return, &parent, &children, &count)) return out;
  // XQueryTree lists the bottom window first, so the loop counts down; using i - 1 as index lets
  // the unsigned counter stop at 0 without wrapping. Override-redirect windows such as menus and
  // tooltips are left out, as a window manager would not list them.
  for (unsigned int i = count; i > 0; --i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, children[i - 1], &attributes) && !attributes.override_redirect &&
        attributes.c_class == InputOutput && attributes.map_state == IsViewable) {
      out.push_back(children[i - 1]);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

// Gives the window with its frame in root coordinates. A client at 105,130 of 800x600 with extents
// 5, 5, 30, 5 yields 100,100 and 810x635. A window that cannot be read gives an empty Rect, which
// window_at() skips by its zero width.
Rect LinuxDesktop::outer_bounds(Window window) {
  Display* d = display_.get();
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, window, &attributes)) return Rect{};
  int x = 0;
  int y = 0;
  Window child = None;
  // The position in the attributes is relative to the parent, which is the frame for a managed
  // window, so the client's own corner is translated to the root instead.
  XTranslateCoordinates(d, window, root_, 0, 0, &x, &y, &child);
  // The frame that the window manager draws around the client belongs to the
  // window, as the other systems count it.
  auto extents = x11::get_longs(d, window, x11::atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL);
  long left = 0;
  long right = 0;
  long top = 0;
  long bottom = 0;
  // The order is left, right, top, bottom. With any other number of values the window counts as
  // having no frame.
  if (extents.size() == 4) {
    left = static_cast<long>(extents[0]);
    right = static_cast<long>(extents[1]);
    top = static_cast<long>(extents[2]);
    bottom = static_cast<long>(extents[3]);
  }
  return Rect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
              static_cast<std::uint32_t>(attributes.width + left + right),
              static_cast<std::uint32_t>(attributes.height + top + bottom)};
}

// Returns nothing when the window can no longer be read, since it may close between being listed
// and being asked about. The callers here hold x_mutex_ and an ErrorTrap, so such an X error does
// not reach Xlib's default handler, which ends the process.
std::optional<WindowInfo> LinuxDesktop::describe_window(Window window) {
  Display* d = display_.get();
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
  WindowInfo info;
  info.id = window;
  info.title = x11::window_title(d, window);
  XClassHint hint{};
  // XGetClassHint allocates both strings, and each has to be freed even though only the class is
  // kept.
  if (XGetClassHint(d, window, &hint)) {
    if (hint.res_class != nullptr) info.class_name = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  info.pid = static_cast<std::uint32_t>(x11::get_long(d, window, x11::atom(d, "_NET_WM_PID"), XA_CARDINAL).value_or(0));
  info.bounds = outer_bounds(window);

  const auto states = x11::get_longs(d, window, x11::atom(d, "_NET_WM_STATE"), XA_ATOM);
  const auto has_state = [&](const char* name) {
    const Atom a = x11::atom(d, name);
    return std::find(states.begin(), states.end(), a) != states.end();
  };
  const Atom wm_state = x11::atom(d, "WM_STATE");
  // WM_STATE is a property whose type is the same atom, hence the atom passed twice. It covers
  // window managers that mark iconic windows without setting the hidden state.
  const auto icccm_state = x11::get_long(d, window, wm_state, wm_state);
  info.minimized = has_state("_NET_WM_STATE_HIDDEN") || icccm_state == IconicState;
  // A minimized window still counts as visible, as it does elsewhere.
  info.visible = attributes.map_state == IsViewable || info.minimized;

  // On another workspace: present but not shown.
  const auto desktop = x11::get_long(d, window, x11::atom(d, "_NET_WM_DESKTOP"), XA_CARDINAL);
  const auto current = x11::get_long(d, root_, x11::atom(d, "_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  // The value 0xFFFFFFFF means on all desktops in EWMH. A window on desktop 2 while 0 is current
  // is cloaked; if either property is missing it is not.
  info.cloaked = desktop && current && *desktop != 0xFFFFFFFFUL && *desktop != *current;

  // A window may list several types in order of preference; one match from these names is enough
  // to count it as a tool window.
  const auto types = x11::get_longs(d, window, x11::atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
  for (const char* name : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                           "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_SPLASH",
                           "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                           "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"}) {
    const Atom a = x11::atom(d, name);
    if (std::find(types.begin(), types.end(), a) != types.end()) info.tool_window = true;
  }
  if (has_state("_NET_WM_STATE_SKIP_TASKBAR")) info.tool_window = true;

  Window owner = None;
  // A transient hint that names the root stands for no particular window, so it is not taken as an
  // owner.
  info.has_owner = XGetTransientForHint(d, window, &owner) && owner != None && owner != root_;
  return info;
}

// A property that is present settles the matter, even when it is empty or None: then nothing is
// active and the focus is not consulted. Only a missing property, or one of another format, leads
// to the fallback below.
std::optional<Window> LinuxDesktop::active_window() {
  Display* d = display_.get();
  const Atom active = x11::atom(d, "_NET_ACTIVE_WINDOW");
  if (auto prop = x11::get_property(d, root_, active, XA_WINDOW); prop && prop->format == 32) {
    unsigned long value = 0;
    if (prop->count > 0) std::memcpy(&value, prop->bytes.data(), sizeof value);
    if (value == None) return std::nullopt;
    return static_cast<Window>(value);
  }
  // No window manager: the top-level ancestor of the focus.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // None and PointerRoot are special focus values, not windows whose ancestors could be walked.
  if (focus == None || focus == PointerRoot || focus == root_) return std::nullopt;
  // The focus is often on a child deep inside a window, so the loop climbs until the parent is the
  // root. A failed query means that a window on the way has gone.
  while (true) {
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, focus, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root_ || parent == None) return focus;
    focus = parent;
  }
}

// Works in three passes: find the frame of each managed window, find which root children belong to
// this process, then report the viewable ones from the top down to the lowest of ours. It replaces
// the two maps client_frames_ and window_pids_, which save round trips on the next call, and takes
// no lock itself.
std::vector<ShownWindow> LinuxDesktop::shown_windows_front_to_back() {
  // The screen's own stacking: the root's children, bottom first. A managed
  // window shows inside its frame, a child of the root that the window
  // manager made; menus, tooltips and drop-down lists are children of the
  // root themselves, listed by no window manager.
  Display* d = display_.get();
  const auto own = static_cast<std::uint32_t>(getpid());
  const Atom pid_atom = x11::atom(d, "_NET_WM_PID");
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root_, &root_return, &parent, &children, &count)) return {};
  const std::vector<Window> order(children, children + count);
  if (children != nullptr) XFree(children);

  // The frame of each managed window: its ancestor that is a child of the root.
  std::map<Window, Window> frames;     // frame -> the window it holds
  std::map<Window, Window> tops;       // managed window -> its frame
  auto clients = x11::get_longs(d, root_, x11::atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
  for (const unsigned long id : clients) {
    const auto client = static_cast<Window>(id);
    Window top = None;
    // A known frame spares one round trip for each level of the climb.
    if (const auto known = client_frames_.find(client); known != client_frames_.end()) {
      top = known->second;
    } else {
      // For client C in frame F the first query gives F as parent, the second gives the root, so
      // top becomes F. A client without a frame is its own top. If a query fails, top stays None
      // and the client is skipped.
      for (Window at = client; at != None;) {
        Window above = None;
        Window* below = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, at, &root_return, &above, &below, &n)) break;
        if (below != nullptr) XFree(below);
        if (above == root_) top = at;
        at = above == root_ ? None : above;
      }
    }
    if (top == None) continue;
    tops.emplace(client, top);
    frames.emplace(top, client);
  }
  // Replaced rather than merged, so windows that have left the client list drop out of the map.
  client_frames_ = std::move(tops);

  // The process of each child of the root: its own, or the managed window's
  // it frames. Read once per window.
  const auto pid_of = [&](Window window, std::map<Window, std::uint32_t>& pids) {
    // Carrying the value into the new map keeps it for the next call; entries for windows not seen
    // in this pass are lost with the old one.
    if (const auto known = window_pids_.find(window); known != window_pids_.end()) {
      pids.emplace(window, known->second);
      return known->second;
    }
    // A window that names no process gets 0, which never equals our own process id.
    const auto pid = static_cast<std::uint32_t>(x11::get_long(d, window, pid_atom, XA_CARDINAL).value_or(0));
    pids.emplace(window, pid);
    return pid;
  };
  std::map<Window, std::uint32_t> pids;
  std::vector<bool> ours(order.size(), false);
  std::size_t through = order.size();  // nothing behind the last of ours matters
  // The index falls, so the last assignment leaves through at the lowest of our windows. With five
  // windows and ours at 1 and 3 it ends at 1, and indexes 4 to 1 are examined below. With none of
  // ours it stays at 5 and the result is empty.
  for (std::size_t i = order.size(); i > 0; --i) {
    const Window top = order[i - 1];
    const auto framed = frames.find(top);
    const std::uint32_t pid = pid_of(framed != frames.end() ? framed->second : top, pids);
    ours[i - 1] = pid == own;
    if (ours[i - 1]) through = i - 1;
  }
  window_pids_ = std::move(pids);

  std::vector<ShownWindow> out;
  for (std::size_t i = order.size(); i > through; --i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, order[i - 1], &attributes) || attributes.map_state != IsViewable ||
        attributes.c_class != InputOutput) {
      continue;
    }
    // X gives the position of the outer corner but the size without the border: a window 200 wide
    // with a border of 1 takes up 202. Children of the root need no translation, as their parent
    // is the root.
    const auto border = static_cast<std::uint32_t>(std::max(attributes.border_width, 0));
    out.push_back(ShownWindow{Rect{attributes.x, attributes.y, static_cast<std::uint32_t>(attributes.width) + 2 * border,
                                   static_cast<std::uint32_t>(attributes.height) + 2 * border},
                              ours[i - 1]});
  }
  return out;
}

// One trap spans the whole listing, and a window that vanishes midway is left out instead of
// failing the call.
std::vector<WindowInfo> LinuxDesktop::windows() {
  std::lock_guard lock(x_mutex_);
  x11::ErrorTrap trap(display_.get());
  std::vector<WindowInfo> out;
  for (Window window : stacking_front_to_back()) {
    if (auto info = describe_window(window)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<WindowId> LinuxDesktop::foreground_window() {
  std::lock_guard lock(x_mutex_);
  x11::ErrorTrap trap(display_.get());
  auto window = active_window();
  if (!window) return std::nullopt;
  return static_cast<WindowId>(*window);
}

std::optional<WindowInfo> LinuxDesktop::window_info(WindowId id) {
  std::lock_guard lock(x_mutex_);
  x11::ErrorTrap trap(display_.get());
  if (id == 0) return std::nullopt;
  return describe_window(static_cast<Window>(id));
}

// The first match from the front wins. Bounds include the frame, so a point on a title bar finds
// its window.
std::optional<WindowId> LinuxDesktop::window_at(ScreenPoint point) {
  std::lock_guard lock(x_mutex_);
  x11::ErrorTrap trap(display_.get());
  for (Window window : stacking_front_to_back()) {
    auto info = describe_window(window);
    if (!info || info->minimized || info->cloaked || info->bounds.width == 0) continue;
    XWindowAttributes attributes{};
    // The window manager can list a window that is not mapped; it has bounds but covers nothing on
    // the screen.
    if (!XGetWindowAttributes(display_.get(), window, &attributes) || attributes.map_state != IsViewable) continue;
    if (contains(info->bounds, point)) return static_cast<WindowId>(window);
  }
  return std::nullopt;
}

Result<std::string> LinuxDesktop::process_image(std::uint32_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::string buffer(4096, '\0');
  // readlink writes no terminating null and returns the byte count, so the buffer is cut to that
  // length.
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(fmt::format("Cannot read the program of process {}: {}", pid, std::strerror(errno)));
  buffer.resize(static_cast<std::size_t>(n));
  // A program replaced on disk while running reads "path (deleted)".
  if (buffer.ends_with(" (deleted)")) buffer.resize(buffer.size() - 10);
  return buffer;
}

// With a window manager this is a request that it may act on or not; without one the window is
// raised and given the focus directly. Success means that X reported no error, not that the window
// has the focus.
Result<void> LinuxDesktop::focus_window(WindowId id, bool restore) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  const Window window = static_cast<Window>(id);
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (id == 0 || !XGetWindowAttributes(d, window, &attributes)) {
    return fail(fmt::format("There is no window 0x{:x}", id));
  }
  const bool managed = x11::get_property(d, root_, x11::atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).has_value();
  if (managed) {
    if (restore) XMapWindow(d, window);  // leaves the iconic state
    // Source 2: a request on the user's behalf, so it is not refused as
    // focus stealing.
    send_client_message(d, root_, window, x11::atom(d, "_NET_ACTIVE_WINDOW"), {2, CurrentTime, 0, 0, 0});
  } else {
    if (restore) XMapRaised(d, window);
    XRaiseWindow(d, window);
    // X refuses the focus with an error for a window that is not viewable, so any mapping has to
    // come first. The trap then reports the refusal.
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
  }
  if (const int code = trap.sync_error(); code != 0) {
    return fail(fmt::format("Cannot focus the window: {}", trap.describe(code)));
  }
  if (!managed) return {};
  // The window manager acts on its own time; wait briefly so that a caller
  // who asks for the foreground next sees the result.
  for (int i = 0; i < 50; ++i) {
    if (active_window() == window) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Restoring a window also asks for it to be activated. Unlike focus_window() this does not wait
// for the window manager, so window_info() called straight afterwards may still show the old
// state.
Result<void> LinuxDesktop::set_window_minimized(WindowId id, bool minimized) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  const Window window = static_cast<Window>(id);
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (id == 0 || !XGetWindowAttributes(d, window, &attributes)) {
    return fail(fmt::format("There is no window 0x{:x}", id));
  }
  if (minimized) {
    // Xlib sends this as a message to the root for the window manager to carry out.
    XIconifyWindow(d, window, DefaultScreen(d));
  } else {
    XMapWindow(d, window);
    send_client_message(d, root_, window, x11::atom(d, "_NET_ACTIVE_WINDOW"), {2, CurrentTime, 0, 0, 0});
  }
  if (const int code = trap.sync_error(); code != 0) {
    return fail(fmt::format("Cannot change the window: {}", trap.describe(code)));
  }
  return {};
}

}  // namespace nimbrel
