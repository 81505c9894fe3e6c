// Synthetic input through XTEST. Keys are found in the current keyboard
// mapping; a symbol that no key produces is typed by lending it a spare key
// code for the one stroke (the mapping is restored afterwards).
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "platform/linux/linux_desktop.h"

namespace nimbrel {

namespace {

int clamp_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  if (truncated <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (truncated >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(truncated);
}

// Decodes UTF-8; ill-formed bytes become U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      i += 1;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

void XFreeDeleter::operator()(void* data) const {
  if (data != nullptr) XFree(data);
}

Result<LinuxDesktop::KeyboardMap> LinuxDesktop::keyboard_map() {
  Display* d = display_.get();
  KeyboardMap out;
  XDisplayKeycodes(d, &out.min_code, &out.max_code);
  KeySym* syms =
      XGetKeyboardMapping(d, static_cast<KeyCode>(out.min_code), out.max_code - out.min_code + 1, &out.per_code);
  if (syms == nullptr) return fail("Cannot read the keyboard mapping");
  out.syms.reset(syms);
  return out;
}

std::optional<LinuxDesktop::KeyStroke> LinuxDesktop::KeyboardMap::find(unsigned long keysym) const {
  // Unshifted level of group 1 first, then the shifted level.
  for (int level = 0; level < 2 && level < per_code; ++level) {
    for (int code = min_code; code <= max_code; ++code) {
      if (syms.get()[(code - min_code) * per_code + level] == keysym) {
        return KeyStroke{static_cast<unsigned int>(code), level == 1, false};
      }
    }
  }
  return std::nullopt;
}

int LinuxDesktop::KeyboardMap::spare_code() const {
  for (int code = max_code; code >= min_code; --code) {
    const KeySym* first = syms.get() + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
    if (std::all_of(first, first + per_code, [](KeySym sym) { return sym == NoSymbol; })) return code;
  }
  return 0;
}

Result<LinuxDesktop::KeyStroke> LinuxDesktop::stroke_for(unsigned long keysym, const KeyboardMap* known) {
  Display* d = display_.get();
  std::optional<KeyStroke> found = known != nullptr ? known->find(keysym) : std::nullopt;
  int spare = 0;
  if (!found) {
    // Not in the mapping given (or none given): the server's mapping now.
    auto map = keyboard_map();
    if (!map) return fail(map.error());
    found = map->find(keysym);
    if (!found) spare = map->spare_code();
  }
  if (found) {
    // A lent code in use again moves to the back of the line.
    if (auto it = std::find(borrowed_.begin(), borrowed_.end(), found->keycode); it != borrowed_.end()) {
      borrowed_.erase(it);
      borrowed_.push_back(found->keycode);
    }
    return *found;
  }
  if (spare == 0) {
    if (borrowed_.empty()) return fail(fmt::format("No key can type the symbol 0x{:X}", keysym));
    spare = static_cast<int>(borrowed_.front());
    borrowed_.erase(borrowed_.begin());
  }
  KeySym both[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, spare, 2, both, 1);
  XSync(d, False);
  borrowed_.push_back(static_cast<unsigned int>(spare));
  return KeyStroke{static_cast<unsigned int>(spare), false, true};
}

void LinuxDesktop::restore_borrowed_keys() {
  if (!display_ || borrowed_.empty()) return;
  Display* d = display_.get();
  KeySym none[2] = {NoSymbol, NoSymbol};
  for (unsigned int code : borrowed_) XChangeKeyboardMapping(d, static_cast<int>(code), 2, none, 1);
  borrowed_.clear();
  XSync(d, False);
}

void LinuxDesktop::make_synthetic_keyboard_current() {
  // The server's keyboard state follows the device of the last key. A key
  // from XTEST after another device's (or the first since the server
  // started) makes the server send every client a new-keyboard notice, and
  // the window manager reloads its keymap then (openbox reads its compose
  // table again: tens of milliseconds in which it maps no window). One press
  // of a code that produces nothing, taken by a grab of our own so that no
  // application sees it, pays for that now. A code that another client has
  // grabbed is left alone.
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  auto map = keyboard_map();
  const int spare = map ? map->spare_code() : 0;
  if (spare == 0) return;
  x11::ErrorTrap trap(d);
  XGrabKey(d, spare, AnyModifier, root_, False, GrabModeAsync, GrabModeAsync);
  if (trap.sync_error() != 0) return;
  XTestFakeKeyEvent(d, static_cast<unsigned int>(spare), True, CurrentTime);
  XTestFakeKeyEvent(d, static_cast<unsigned int>(spare), False, CurrentTime);
  XSync(d, False);
  XUngrabKey(d, spare, AnyModifier, root_);
  XSync(d, False);
  // The grab brought the two events here; nothing on this connection reads them.
  XEvent event;
  while (XCheckTypedWindowEvent(d, root_, KeyPress, &event) || XCheckTypedWindowEvent(d, root_, KeyRelease, &event)) {
  }
}

Result<void> LinuxDesktop::press_stroke(const KeyStroke& stroke, Press press) {
  x11::ErrorTrap trap(display_.get());
  if (auto queued = queue_stroke(stroke, press); !queued) return queued;
  if (const int code = trap.sync_error(); code != 0) {
    return fail(fmt::format("Cannot send the key: {}", trap.describe(code)));
  }
  return {};
}

Result<void> LinuxDesktop::queue_stroke(const KeyStroke& stroke, Press press) {
  Display* d = display_.get();
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  if (stroke.shift && shift == 0) return fail("The keyboard has no Shift key");
  if (press != Press::up) {
    if (stroke.shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, stroke.keycode, True, CurrentTime);
    held_keys_[stroke.keycode] = stroke.shift;
  }
  if (press != Press::down) {
    XTestFakeKeyEvent(d, stroke.keycode, False, CurrentTime);
    if (stroke.shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    held_keys_.erase(stroke.keycode);
  }
  return {};
}

void LinuxDesktop::release_held_keys() {
  if (!display_) return;
  Display* d = display_.get();
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (const auto& [code, shifted] : held_keys_) {
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted && shift != 0) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  }
  held_keys_.clear();
  XSync(d, False);
}

Result<LinuxDesktop::KeyStroke> LinuxDesktop::stroke_of(Key key, const KeyboardMap* known) {
  unsigned long keysym = NoSymbol;
  if (key.kind == Key::Kind::virtual_key) {
    keysym = keysym_for_vk(key.code);
    if (keysym == NoSymbol) return fail(fmt::format("Unknown virtual key 0x{:02X}", key.code));
  } else {
    keysym = keysym_for_char(key.character);
    if (keysym == NoSymbol) return fail(fmt::format("No key types the character U+{:04X}", static_cast<std::uint32_t>(key.character)));
  }
  auto stroke = stroke_for(keysym, known);
  if (!stroke) return fail(stroke.error());
  // A virtual key names the key itself: no Shift is added for it.
  if (key.kind == Key::Kind::virtual_key) stroke->shift = false;
  return stroke;
}

Result<void> LinuxDesktop::send_key(Key key, Press press) {
  std::lock_guard lock(x_mutex_);
  auto stroke = stroke_of(key);
  if (!stroke) return fail(stroke.error());
  return press_stroke(*stroke, press);
}

Result<void> LinuxDesktop::send_keys(std::span<const KeyStep> steps) {
  // One reading of the keyboard mapping and one round trip for the burst,
  // instead of two for every key.
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  auto map = keyboard_map();
  Result<void> answer;
  x11::ErrorTrap trap(d);
  for (const auto& step : steps) {
    auto stroke = stroke_of(step.key, map ? &*map : nullptr);
    Result<void> queued = stroke ? queue_stroke(*stroke, step.press) : Result<void>(fail(stroke.error()));
    if (!queued && answer) answer = std::move(queued);
    // A code lent out just now changed the mapping (and may have taken the
    // code of a symbol read earlier): read it again for the steps after.
    if (stroke && stroke->borrowed) map = keyboard_map();
  }
  if (const int code = trap.sync_error(); code != 0 && answer) {
    answer = fail(fmt::format("Cannot send the key: {}", trap.describe(code)));
  }
  return answer;
}

Result<void> LinuxDesktop::type_char(char32_t ch) {
  const unsigned long keysym = keysym_for_char(ch);
  if (keysym == NoSymbol) return {};  // control characters type nothing
  auto stroke = stroke_for(keysym);
  if (!stroke) return fail(stroke.error());
  return press_stroke(*stroke, Press::click);
}

Result<void> LinuxDesktop::send_text(std::string_view text) {
  std::lock_guard lock(x_mutex_);
  const auto points = code_points(text);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // CR LF is one line break.
    if (points[i] == U'\r' && i + 1 < points.size() && points[i + 1] == U'\n') continue;
    if (auto typed = type_char(points[i]); !typed) return typed;
  }
  return {};
}

Result<void> LinuxDesktop::move_pointer(ScreenPoint to) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  XTestFakeMotionEvent(d, -1, clamp_coordinate(to.x), clamp_coordinate(to.y), CurrentTime);
  if (const int code = trap.sync_error(); code != 0) return fail(fmt::format("Cannot move the pointer: {}", trap.describe(code)));
  return {};
}

Result<void> LinuxDesktop::move_pointer_by(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
  if (const int code = trap.sync_error(); code != 0) return fail(fmt::format("Cannot move the pointer: {}", trap.describe(code)));
  return {};
}

Result<void> LinuxDesktop::send_button(MouseButton button, Press press) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  const unsigned int number = button == MouseButton::left ? 1 : button == MouseButton::middle ? 2 : 3;
  x11::ErrorTrap trap(d);
  if (press != Press::up) XTestFakeButtonEvent(d, number, True, CurrentTime);
  if (press != Press::down) XTestFakeButtonEvent(d, number, False, CurrentTime);
  if (const int code = trap.sync_error(); code != 0) return fail(fmt::format("Cannot press the button: {}", trap.describe(code)));
  return {};
}

Result<void> LinuxDesktop::scroll(ScrollAxis axis, std::int32_t notches) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  // Positive is away from the user (up) or to the right: buttons 4 and 7.
  unsigned int button = 0;
  if (axis == ScrollAxis::vertical) {
    button = notches >= 0 ? 4 : 5;
  } else {
    button = notches >= 0 ? 7 : 6;
  }
  // X has no wheel delta: each notch is one click of the wheel button. A
  // model may ask for any amount, so the clicks of one call are bounded to
  // keep the display connection (held under the lock) from being flooded.
  constexpr std::int64_t kMaxClicks = 1000;
  const std::int64_t count = std::min(notches >= 0 ? std::int64_t{notches} : -std::int64_t{notches}, kMaxClicks);
  x11::ErrorTrap trap(d);
  for (std::int64_t i = 0; i < count; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
  if (const int code = trap.sync_error(); code != 0) return fail(fmt::format("Cannot scroll: {}", trap.describe(code)));
  return {};
}

}  // namespace nimbrel
