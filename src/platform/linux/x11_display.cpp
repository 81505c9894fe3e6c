#include "platform/linux/x11_display.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/utf8.h"

namespace nimbrel::x11 {

namespace {

// Xlib reports errors through one process-wide handler. Ours answers for the
// connections this backend opened (so that a window that vanished between two
// calls is an error value, not the end of the process) and passes every other
// connection's errors to the handler that was there before (the toolkit's).
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Display*>& our_displays() {
  static std::vector<Display*> displays;
  return displays;
}
XErrorHandler& previous_handler() {
  static XErrorHandler handler = nullptr;
  return handler;
}
thread_local ErrorTrap* active_trap = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = active_trap; trap != nullptr; trap = trap->outer()) {
    if (trap->display == display) {
      if (trap->error == 0) trap->error = event->error_code;
      return 0;
    }
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry_mutex());
    const auto& ours = our_displays();
    if (std::find(ours.begin(), ours.end(), display) != ours.end()) return 0;
    previous = previous_handler();
  }
  return previous != nullptr ? previous(display, event) : 0;
}

void install_handler() {
  std::lock_guard lock(registry_mutex());
  XErrorHandler old = XSetErrorHandler(on_x_error);
  if (old != on_x_error) previous_handler() = old;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (display == nullptr) return;
  {
    std::lock_guard lock(registry_mutex());
    auto& ours = our_displays();
    std::erase(ours, display);
  }
  XCloseDisplay(display);
}

Result<DisplayPtr> open_display(const std::string& name) {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    const char* env = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return fail(fmt::format("Cannot open display \"{}\"", env != nullptr ? env : ""));
  }
  {
    std::lock_guard lock(registry_mutex());
    our_displays().push_back(display);
  }
  install_handler();
  return DisplayPtr(display);
}

ErrorTrap::ErrorTrap(Display* d) : display(d), outer_(active_trap) {
  install_handler();
  XSync(display, False);  // earlier errors belong to no one here
  error = 0;
  active_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(display, False);
  active_trap = outer_;
}

int ErrorTrap::sync_error() {
  XSync(display, False);
  return error;
}

std::string ErrorTrap::describe(int code) const {
  char text[256] = {0};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atom_name(Display* display, Atom a) {
  if (a == None) return {};
  char* name = XGetAtomName(display, a);
  if (name == nullptr) return {};
  std::string out(name);
  XFree(name);
  return out;
}

std::optional<Property> get_property(Display* display, Window window, Atom property, Atom type,
                                     bool remove, std::size_t max_bytes) {
  Property out;
  long offset = 0;
  while (true) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Read in pieces of 1 MiB (the length is in 32-bit units).
    const int status = XGetWindowProperty(display, window, property, offset, 1 << 18, False, type,
                                          &actual_type, &actual_format, &items, &after, &data);
    if (status != Success) return std::nullopt;
    if (actual_type == None) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    out.type = actual_type;
    out.format = actual_format;
    const std::size_t unit = actual_format == 32 ? sizeof(long) : static_cast<std::size_t>(actual_format / 8);
    // The rest is left unread once the property shows it holds more than is kept.
    if (out.bytes.size() + items * unit + after > max_bytes) {
      if (data != nullptr) XFree(data);
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      out.count = 0;
      out.over_limit = true;
      break;
    }
    if (data != nullptr && items > 0) out.bytes.append(reinterpret_cast<const char*>(data), items * unit);
    out.count += items;
    if (data != nullptr) XFree(data);
    if (after == 0) break;
    // The offset counts 32-bit units of the property as stored on the server.
    offset += static_cast<long>(items * static_cast<unsigned long>(actual_format) / 32);
  }
  if (remove) XDeleteProperty(display, window, property);
  return out;
}

std::vector<unsigned long> get_longs(Display* display, Window window, Atom property, Atom type) {
  std::vector<unsigned long> out;
  auto prop = get_property(display, window, property, type);
  if (!prop || prop->format != 32 || prop->count == 0) return out;
  out.resize(prop->count);
  std::memcpy(out.data(), prop->bytes.data(), prop->count * sizeof(long));
  return out;
}

std::optional<unsigned long> get_long(Display* display, Window window, Atom property, Atom type) {
  auto values = get_longs(display, window, property, type);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::string window_title(Display* display, Window window) {
  if (auto name = get_property(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"));
      name && name->format == 8) {
    return utf8_lossy(name->bytes);
  }
  XTextProperty text{};
  if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return {};
  std::string out;
  if (text.encoding == XA_STRING) {
    // Latin-1.
    for (unsigned long i = 0; i < text.nitems; ++i) append_utf8(out, text.value[i]);
  } else {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list != nullptr) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    } else {
      out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    }
  }
  XFree(text.value);
  return utf8_lossy(out);
}

}  // namespace nimbrel::x11
