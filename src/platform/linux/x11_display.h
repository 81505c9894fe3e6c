#pragma once
// Small RAII and property helpers shared by the X11 parts of the desktop
// backend. One Display per owner: a connection is used by one thread at a
// time (its owner holds a lock or is the only thread that touches it).
#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbrel::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection that our error handler knows as ours: X errors on it
// never end the process.
Result<DisplayPtr> open_display(const std::string& name);

// Catches the X errors of the calls made on `display` by this thread while
// the trap lives. `sync_error()` flushes the requests and gives the first
// error code (0: none).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int sync_error();
  std::string describe(int code) const;
  ErrorTrap* outer() const { return outer_; }

  Display* display = nullptr;
  int error = 0;

 private:
  ErrorTrap* outer_ = nullptr;
};

Atom atom(Display* display, const char* name);
std::string atom_name(Display* display, Atom a);

// What one property read keeps at most: any client may make a property as
// large as the server lets it.
inline constexpr std::size_t kPropertyReadLimit = std::size_t{64} << 20;

// A whole property: its type, format and bytes (32-bit items as `long`, as
// Xlib hands them out). Absent when the window or the property is missing.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::string bytes;  // raw items as Xlib returns them
  bool over_limit = false;  // the property holds more than `max_bytes`: nothing of it is kept
};
std::optional<Property> get_property(Display* display, Window window, Atom property,
                                     Atom type = AnyPropertyType, bool remove = false,
                                     std::size_t max_bytes = kPropertyReadLimit);
// 32-bit items (CARDINAL, WINDOW, ATOM) as unsigned longs.
std::vector<unsigned long> get_longs(Display* display, Window window, Atom property, Atom type);
std::optional<unsigned long> get_long(Display* display, Window window, Atom property, Atom type);
// The bits of an XID that number it among the resources of the client that
// made it (the same for every client of a server); the other bits name the
// client.
unsigned long resource_id_mask(Display* display);

// _NET_WM_NAME (UTF-8) or WM_NAME decoded to valid UTF-8.
std::string window_title(Display* display, Window window);

}  // namespace nimbrel::x11
