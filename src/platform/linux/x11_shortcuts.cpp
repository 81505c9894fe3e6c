/*
 * Turns shortcut text into X key grabs on the root window and runs a handler when a grabbed key
 * goes down or up. add() parses the text, finds the key code, grabs it and stores a Grab; the GDK
 * filter, installed with the first success, passes key events to on_key(), which looks the Grab
 * up. Grabs go through GDK's own display connection, since X reports a grabbed key to the client
 * that grabbed it. clear() gives the keys back but leaves the filter in place for later calls.
 */
#include "platform/linux/x11_shortcuts.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

namespace nimbrel {

namespace {

// The cast matters: std::tolower is undefined for negative values, which bytes above 127 become
// where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Caps Lock and Num Lock must not stop a shortcut: every combination of them
// is grabbed as well.
constexpr std::array<unsigned int, 4> kIgnoredLocks = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type == KeyPress || event->type == KeyRelease) {
    static_cast<X11Shortcuts*>(self)->on_key(event->xkey.keycode, event->xkey.state, event->type == KeyPress);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

// The key must come last: once it is set a further token fails, so "A+Ctrl" is refused like "A+B".
// "Ctrl+" leaves an empty token and is not valid; "Ctrl" alone has no key.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::string key;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('+', start);
    // The second round starts at 5 and finds a plus there, the last character; moving end to 6
    // makes that plus the token instead of an empty string.
    if (end == start && end != std::string_view::npos && end + 1 == text.size()) end = text.size();  // "Ctrl++"
    const auto token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto name = lower(token);
    if (!key.empty()) return fail(fmt::format("The shortcut {} has more than one key.", text));
    if (name == "ctrl" || name == "control" || name == "commandorcontrol" || name == "cmdorctrl") {
      out.modifiers |= ControlMask;
    } else if (name == "alt" || name == "option") {
      out.modifiers |= Mod1Mask;
    } else if (name == "shift") {
      out.modifiers |= ShiftMask;
    } else if (name == "super" || name == "meta" || name == "cmd" || name == "command" || name == "win") {
      out.modifiers |= Mod4Mask;
    } else if (!token.empty()) {
      key = std::string(token);
    } else {
      return fail(fmt::format("The shortcut {} is not valid.", text));
    }
    if (end == std::string_view::npos || end >= text.size()) break;
    start = end + 1;
  }
  if (key.empty()) return fail(fmt::format("The shortcut {} has no key.", text));
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kNames = {{
      {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"esc", "Escape"}, {"escape", "Escape"},
      {"backspace", "BackSpace"}, {"pageup", "Prior"}, {"pagedown", "Next"}, {"del", "Delete"}, {"plus", "plus"},
  }};
  // XStringToKeysym is case-sensitive: "K" is lowered to the unshifted symbol, while longer names
  // keep their case unless an alias replaces them.
  std::string xname = key.size() == 1 ? lower(key) : key;
  for (const auto& [alias, real] : kNames) {
    if (lower(key) == alias) xname = std::string(real);
  }
  if (xname == "+") xname = "plus";
  KeySym sym = XStringToKeysym(xname.c_str());
  // A second try for names in another case: "f5" becomes "F5" and "TAB" becomes "Tab".
  if (sym == NoSymbol && key.size() > 1) {
    std::string capital = lower(key);
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    sym = XStringToKeysym(capital.c_str());
  }
  if (sym == NoSymbol) return fail(fmt::format("The shortcut {} names an unknown key.", text));
  out.keysym = sym;
  return out;
}

X11Shortcuts::X11Shortcuts() = default;

X11Shortcuts::~X11Shortcuts() {
  clear();
  // GDK needs the same function and pointer as when adding, or it would go on calling the filter
  // with a destroyed object.
  if (filter_installed_) gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
}

Result<void> X11Shortcuts::add(std::string_view accelerator, ShortcutHandler handler) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  for (const auto& g : grabs_) {
    if (g.accelerator == accelerator) return fail(fmt::format("The shortcut {} is already registered.", accelerator));
  }
  Display* display = x_display();
  const auto keycode = XKeysymToKeycode(display, parsed->keysym);
  if (keycode == 0) return fail(fmt::format("The shortcut {} names a key this keyboard lacks.", accelerator));
  const Window root = DefaultRootWindow(display);
  GdkDisplay* gdk = gdk_display_get_default();
  // XGrabKey has no reply; a refusal arrives later as an X error. XSync brings it in before the
  // trap is popped.
  gdk_x11_display_error_trap_push(gdk);
  for (auto lock : kIgnoredLocks) {
    XGrabKey(display, keycode, parsed->modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    // Some of the four grabs may have succeeded, so all are undone. ungrab() reads only the code
    // and modifiers, hence the null handler.
    Grab partial{std::string(accelerator), keycode, parsed->modifiers, nullptr};
    ungrab(partial);
    return fail(fmt::format("The shortcut {} is taken by another program.", accelerator));
  }
  if (!filter_installed_) {
    gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
    filter_installed_ = true;
  }
  grabs_.push_back(Grab{std::string(accelerator), keycode, parsed->modifiers, std::move(handler)});
  return {};
}

void X11Shortcuts::ungrab(const Grab& grab) {
  Display* display = x_display();
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (auto lock : kIgnoredLocks) XUngrabKey(display, grab.keycode, grab.modifiers | lock, DefaultRootWindow(display));
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

void X11Shortcuts::clear() {
  for (const auto& g : grabs_) ungrab(g);
  grabs_.clear();
}

void X11Shortcuts::on_key(unsigned int keycode, unsigned int state, bool pressed) {
  // Drops lock and button bits: Ctrl+Alt with Num Lock on arrives as 0x1C and is compared as 0x0C.
  const unsigned int relevant = state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
  for (const auto& g : grabs_) {
    if (g.keycode == keycode && g.modifiers == relevant && g.handler) {
      auto handler = g.handler;  // a handler may clear the grabs
      handler(pressed ? ShortcutState::pressed : ShortcutState::released);
      return;
    }
  }
}

}  // namespace nimbrel
