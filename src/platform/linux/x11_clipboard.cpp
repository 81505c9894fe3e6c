/*
 * Offers and reads the X11 selections CLIPBOARD and PRIMARY from one thread with its own X
 * connection and a window that is never mapped. Public calls hand their X work to that thread
 * through run(), which queues it, wakes loop() and waits, so the slots need no lock; the mutex
 * guards the queue and the stop flag, and the change count is atomic. To offer data, own() takes a
 * selection and keeps the bytes in its slot, from which answer() serves other programs. To read, a
 * slot we still own is used directly; otherwise fetch() asks the owner and wait_for() keeps
 * serving other events meanwhile. Setup must be complete before the thread starts, and the
 * contents are handed over before it stops.
 */
#include "platform/linux/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include <fmt/core.h>

#include "base/utf8.h"

namespace nimbrel {

namespace {

// The limit for one wait, not for a whole read: a transfer in pieces starts a fresh two seconds
// for each piece.
constexpr int kAnswerTimeoutMs = 2000;

// What a clipboard read refuses past: a transfer in pieces may never end.
std::string too_large_text() {
  // Shifting by 20 turns bytes into MiB: a limit of 67108864 bytes would read as 64.
  return fmt::format("The clipboard holds more than {} MiB, too much to read", x11::kPropertyReadLimit >> 20);
}

// The target by which password managers (KeePassXC, KDE's own) mark a copied
// password, so that clipboard histories leave it out.
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// Latin-1 bytes equal the first 256 code points, so each byte is appended as a code point: 0xE9
// becomes the two bytes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

// UTF-8 to Latin-1 for the STRING target; other characters become '?'.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else if ((b >> 5) == 0x6 && i + 1 < text.size()) {
      // Two-byte sequences are the only ones that can fall below 0x100. C3 A9 gives (0x03 << 6) |
      // 0x29 = 0xE9 and fits; C4 80 gives 0x100 and becomes '?'.
      const char32_t cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      out += cp < 0x100 ? static_cast<char>(cp) : '?';
      i += 2;
    } else {
      // A longer sequence yields a single '?': the loop below skips its continuation bytes, so a
      // three-byte character does not turn into three marks.
      out += '?';
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// Turns %XX into the byte it names: "a%20b" becomes "a b". A '%' without two hex digits after it
// is kept as it stands. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string file_uri(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The local paths of a text/uri-list (or of the lines after the verb of
// x-special/gnome-copied-files); other addresses are left out.
std::vector<std::string> paths_of_uri_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    // A line starting with '#' is a comment in a uri-list.
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with("file://")) continue;
    line.remove_prefix(7);
    // "file://host/path": only the local host names this machine.
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const auto host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    // Decoding comes after the split, so that an escaped slash or line break in a name cannot be
    // taken for a separator. The decoded bytes may be anything, hence the pass through
    // utf8_lossy().
    out.push_back(utf8_lossy(percent_decode(line.substr(slash))));
  }
  return out;
}

// Uses libpng's simplified interface in two passes: one to learn the size, one to write. The check
// on the pixel count matters because libpng is given only a pointer and would read past a buffer
// that is too short.
Result<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return fail("The image has no pixels");
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer given, libpng only reports the size needed. The row stride of 0 means rows
  // packed without padding, as the size check above demands.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return fail(fmt::format("Cannot encode the image: {}", png.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return fail(fmt::format("Cannot encode the image: {}", png.message));
  }
  // The second pass stores the number of bytes really written, so the string is cut to that.
  out.resize(size);
  return out;
}

// Reads the header first, which gives the dimensions, then the pixels into a buffer sized from
// them. A failure at either step gives libpng's message as the error.
Result<RgbaImage> decode_png(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail(fmt::format("Cannot read the clipboard image: {}", png.message));
  }
  // Set between the two steps, this makes libpng convert whatever the file holds, such as palette
  // or grey, to RGBA. PNG_IMAGE_SIZE below depends on it too: four bytes per pixel.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = png.width;
  out.height = png.height;
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return fail(fmt::format("Cannot read the clipboard image: {}", png.message));
  }
  return out;
}

}  // namespace

// Early failures are covered by the order of steps: until the thread runs and display_ is set, the
// destructor only closes the eventfd, while the local handle still owns the connection.
Result<std::unique_ptr<X11Clipboard>> X11Clipboard::start(const std::string& display_name) {
  auto display = x11::open_display(display_name);
  if (!display) return fail(display.error());
  Display* d = display->get();
  int fixes_error = 0;
  std::unique_ptr<X11Clipboard> out(new X11Clipboard());
  if (!XFixesQueryExtension(d, &out->fixes_event_base_, &fixes_error)) {
    return fail("The X server has no XFIXES extension");
  }
  // Non-blocking, so that reading the counter can never stall the loop.
  out->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (out->wake_fd_ < 0) return fail(fmt::format("Cannot start the clipboard: {}", std::strerror(errno)));
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  // Needed for the PropertyNotify events on our own window that server_time() and the transfer in
  // pieces in fetch() wait for.
  attributes.event_mask = PropertyChangeMask;
  out->window_ = XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                               &attributes);
  out->clipboard_.atom = x11::atom(d, "CLIPBOARD");
  out->primary_.atom = XA_PRIMARY;
  out->property_ = x11::atom(d, "NIMBREL_CLIPBOARD");
  out->targets_ = x11::atom(d, "TARGETS");
  out->timestamp_ = x11::atom(d, "TIMESTAMP");
  out->incr_ = x11::atom(d, "INCR");
  out->utf8_ = x11::atom(d, "UTF8_STRING");
  // Only CLIPBOARD is watched, so changes of PRIMARY do not reach the change count.
  XFixesSelectSelectionInput(d, root, out->clipboard_.atom,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  out->display_ = std::move(*display);
  // Last, because loop() uses the connection, the window and the atoms from its first moment on.
  // From here on the connection belongs to that thread.
  out->thread_ = std::thread([self = out.get()] { self->loop(); });
  return out;
}

// The handover has to run while the thread is alive, since a clipboard manager fetches our data
// during it. The window is destroyed only after the join, when nobody else uses the connection.
X11Clipboard::~X11Clipboard() {
  if (thread_.joinable()) {
    run([this] { hand_over_to_manager(); });
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (display_ && window_ != None) XDestroyWindow(display_.get(), window_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Blocks until the work is done, which is why callers may pass lambdas that capture their locals
// by reference. On the clipboard's own thread it calls the work directly: queueing it there would
// wait forever for itself.
void X11Clipboard::run(std::function<void()> work) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([&] {
      work();
      done.set_value();
    });
  }
  // The eventfd stays readable until the loop reads it, so a wake-up sent just before poll() is
  // not lost.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  finished.wait();
}

void X11Clipboard::drain() {
  Display* d = display_.get();
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    handle(event);
  }
}

// Alternates between X events and queued work, and sleeps only when neither is left. The work is
// swapped out under the lock and run without it, so other threads can queue more in the meantime.
void X11Clipboard::loop() {
  Display* d = display_.get();
  const int x_fd = ConnectionNumber(d);
  while (true) {
    drain();
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      work.swap(queue_);
    }
    for (auto& item : work) item();
    // Work may have made Xlib read events into its own queue, where poll() on the socket does not
    // see them. Going round again drains them before sleeping.
    if (!work.empty()) continue;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
    }
  }
}

// Returns the first event that matches, or nothing at the deadline. The deadline is fixed at the
// start, so unrelated events do not prolong the wait. Must run on the clipboard's thread.
std::optional<XEvent> X11Clipboard::wait_for(const std::function<bool(const XEvent&)>& match, int timeout_ms) {
  Display* d = display_.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  XFlush(d);
  while (true) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (match(event)) return event;
      // Other events are served rather than dropped: another program may be asking for our data
      // right now. This can also reset a slot's held data, so a pointer into it must not be kept
      // across a wait.
      handle(event);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

void X11Clipboard::handle(XEvent& event) {
  if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notify.selection != clipboard_.atom) return;
    // Our own changes were counted when they were made.
    const bool ours = notify.subtype == XFixesSetSelectionOwnerNotify &&
                      (notify.owner == window_ || notify.owner == None) &&
                      notify.selection_timestamp == clipboard_.last_own_change;
    // own() and clear() count at once, so the number is right when they return; the notice
    // arriving later is recognised by its timestamp. One set_text() on the clipboard thus adds 1,
    // not 2. An owner's window or connection going away counts as a change too.
    if (!ours) changes_.fetch_add(1);
    return;
  }
  switch (event.type) {
    case SelectionClear:
      // Another program has taken the selection, so our copy is of no more use and its memory is
      // released.
      if (Slot* lost = slot_of(event.xselectionclear.selection)) lost->held.reset();
      break;
    case SelectionRequest:
      answer(event.xselectionrequest);
      break;
    default:
      break;
  }
}

X11Clipboard::Slot* X11Clipboard::slot_of(Atom atom) {
  if (atom == clipboard_.atom) return &clipboard_;
  if (atom == primary_.atom) return &primary_;
  return nullptr;
}

const X11Clipboard::Format* X11Clipboard::held_format(const Slot& slot, Atom target) {
  if (!slot.held) return nullptr;
  for (const auto& format : slot.held->formats) {
    if (format.target == target) return &format;
  }
  return nullptr;
}

// Serves TARGETS, TIMESTAMP and the held formats. The data goes into the requestor's property
// first and the notice follows, since the requestor reads the property on receiving it. A reply
// goes out in any case; property None in it means refusal.
void X11Clipboard::answer(const XSelectionRequestEvent& request) {
  Display* d = display_.get();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Obsolete clients name no property: the target's name is used.
  const Atom property = request.property != None ? request.property : request.target;
  x11::ErrorTrap trap(d);
  const Slot* slot = slot_of(request.selection);
  // A request dated before we took the selection was meant for the previous owner and is refused.
  // CurrentTime carries no date and is accepted.
  const bool current = slot != nullptr && slot->held &&
                       (request.time == CurrentTime || request.time >= slot->held->since);
  if (current) {
    const Held& held = *slot->held;
    // A single property carries at most what one request can hold.
    const long max_units = XExtendedMaxRequestSize(d) != 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    // Request sizes count in units of four bytes, and 1024 bytes are kept back for the request's
    // own fields: 65535 units give 262140 - 1024 = 261116 bytes. A larger format is refused below,
    // as nothing is sent in pieces here.
    const std::size_t max_bytes = static_cast<std::size_t>(max_units) * 4 - 1024;
    if (request.target == targets_) {
      std::vector<Atom> list = {targets_, timestamp_};
      for (const auto& format : held.formats) list.push_back(format.target);
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (request.target == timestamp_) {
      // Xlib takes 32-bit property data as an array of long, whatever the width of long, hence the
      // copy into one.
      const long since = static_cast<long>(held.since);
      XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&since), 1);
      reply.property = property;
    } else if (const Format* format = held_format(*slot, request.target);
               format != nullptr && format->bytes.size() <= max_bytes) {
      XChangeProperty(d, request.requestor, property, format->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(format->bytes.data()),
                      static_cast<int>(format->bytes.size()));
      reply.property = property;
    }
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  trap.sync_error();  // a requestor that has gone away is no fault of ours
}

// Gets a real server timestamp, which own() and clear() need: the server orders ownership changes
// by it, answer() compares requests with it, and handle() recognises our own changes by it.
Time X11Clipboard::server_time() {
  Display* d = display_.get();
  // A zero-length append makes the server stamp a PropertyNotify.
  XChangeProperty(d, window_, property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  auto event = wait_for(
      [this](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_; },
      kAnswerTimeoutMs);
  // CurrentTime is the fallback when the server's notice does not come in time.
  return event ? event->xproperty.time : CurrentTime;
}

// Asks the selection's owner to convert it into our property and reads the result. An empty
// optional means that the owner refused or left nothing; an error means silence, or more data than
// the limit. Must run on the clipboard's thread.
Result<std::optional<std::string>> X11Clipboard::fetch(const Slot& slot, Atom target, Atom* type) {
  Display* d = display_.get();
  // Removes what an earlier, abandoned transfer may have left, so it cannot be taken for this
  // answer.
  XDeleteProperty(d, window_, property_);
  XConvertSelection(d, slot.atom, target, property_, window_, CurrentTime);
  auto notify = wait_for(
      [&](const XEvent& e) {
        // Selection and target are compared as well, so that a late answer to an earlier request
        // that timed out is not mistaken for this one unless both are the same.
        return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == slot.atom &&
               e.xselection.target == target;
      },
      kAnswerTimeoutMs);
  if (!notify) return fail("The program that holds the clipboard did not answer");
  if (notify->xselection.property == None) return std::optional<std::string>();
  auto property = x11::get_property(d, window_, property_, AnyPropertyType, true);
  // The deletion must reach the owner now: in a transfer in pieces it is the signal to send the
  // next one.
  XFlush(d);
  if (!property) return std::optional<std::string>();
  if (property->over_limit) return fail(too_large_text());
  if (property->type != incr_) {
    if (type != nullptr) *type = property->type;
    return std::optional<std::string>(std::move(property->bytes));
  }
  // INCR: the owner sends pieces, each after we deleted the previous one; an
  // empty piece ends the transfer.
  std::string all;
  while (true) {
    auto piece_ready = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                 e.xproperty.state == PropertyNewValue;
        },
        kAnswerTimeoutMs);
    if (!piece_ready) return fail("The program that holds the clipboard stopped sending");
    auto piece = x11::get_property(d, window_, property_, AnyPropertyType, true);
    XFlush(d);
    // The notice may refer to a value that is already gone; the next one is awaited.
    if (!piece) continue;
    if (type != nullptr) *type = piece->type;
    // The limit applies to the sum so far, checked before appending, so the buffer never grows
    // past it.
    if (piece->over_limit || all.size() + piece->bytes.size() > x11::kPropertyReadLimit) {
      return fail(too_large_text());
    }
    if (piece->bytes.empty()) break;
    all += piece->bytes;
  }
  return std::optional<std::string>(std::move(all));
}

// Asks the server instead of trusting the slot, because the SelectionClear that tells of a loss
// may still lie unread in the queue. When the selection is lost, the held data is dropped here
// already.
bool X11Clipboard::still_own(Slot& slot) {
  if (!slot.held) return false;
  if (XGetSelectionOwner(display_.get(), slot.atom) == window_) return true;
  slot.held.reset();
  return false;
}

// For a selection of ours, lists the held formats without TARGETS and TIMESTAMP; another owner's
// list is passed on as sent. No owner, or one that refuses to list, gives an empty list and no
// error.
Result<std::vector<Atom>> X11Clipboard::targets(Slot& slot) {
  Display* d = display_.get();
  if (still_own(slot)) {
    std::vector<Atom> out;
    for (const auto& format : slot.held->formats) out.push_back(format.target);
    return out;
  }
  if (XGetSelectionOwner(d, slot.atom) == None) return std::vector<Atom>{};
  auto list = fetch(slot, targets_);
  if (!list) return fail(list.error());
  std::vector<Atom> out;
  if (!*list) return out;
  // The list is an array of long, as Xlib delivers 32-bit properties: with 8-byte longs, 24 bytes
  // are three atoms. A remainder too short for an atom is ignored.
  const std::size_t count = (*list)->size() / sizeof(long);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned long value = 0;
    std::memcpy(&value, (*list)->data() + i * sizeof(long), sizeof(long));
    out.push_back(static_cast<Atom>(value));
  }
  return out;
}

Result<std::optional<std::string>> X11Clipboard::read_text(Slot& slot) {
  Display* d = display_.get();
  const Atom plain_utf8 = x11::atom(d, "text/plain;charset=utf-8");
  if (still_own(slot)) {
    const Format* format = held_format(slot, utf8_);
    if (format == nullptr) format = held_format(slot, plain_utf8);
    return format != nullptr ? std::optional<std::string>(format->bytes) : std::nullopt;
  }
  auto offered = targets(slot);
  if (!offered) return fail(offered.error());
  const auto has = [&](Atom a) { return std::find(offered->begin(), offered->end(), a) != offered->end(); };
  // In order of preference: STRING comes last, as Latin-1 cannot hold most characters.
  for (const Atom target : {utf8_, plain_utf8, XA_STRING}) {
    if (!has(target)) continue;
    auto bytes = fetch(slot, target);
    if (!bytes) return fail(bytes.error());
    // Offered but then refused: the next target gets its chance. A timeout, by contrast, ends the
    // read above.
    if (!*bytes) continue;
    return std::optional<std::string>(target == XA_STRING ? latin1_to_utf8(**bytes) : utf8_lossy(**bytes));
  }
  return std::optional<std::string>();
}

// The initial value stands for "no text" and is what the caller gets when none is offered.
Result<std::optional<std::string>> X11Clipboard::text(Selection which) {
  Result<std::optional<std::string>> out = std::optional<std::string>();
  run([&] { out = read_text(slot(which)); });
  return out;
}

// True only when the hint's value is exactly "secret". Any failure on the way counts as not
// secret, so the caller cannot tell a missing mark from an owner that did not answer.
bool X11Clipboard::read_secret(Slot& slot) {
  const Atom hint = x11::atom(display_.get(), kPasswordManagerHint);
  std::optional<std::string> said;
  if (still_own(slot)) {
    if (const Format* format = held_format(slot, hint)) said = format->bytes;
  } else {
    auto offered = targets(slot);
    if (!offered || std::find(offered->begin(), offered->end(), hint) == offered->end()) return false;
    auto fetched = fetch(slot, hint);
    if (!fetched) return false;
    said = std::move(*fetched);
  }
  return said && *said == "secret";
}

bool X11Clipboard::text_secret(Selection which) {
  bool out = false;
  run([&] { out = read_secret(slot(which)); });
  return out;
}

// Only image/png is looked for; a picture offered solely in another format counts as none. Bytes
// that are there but cannot be decoded are an error.
Result<std::optional<RgbaImage>> X11Clipboard::image() {
  Result<std::optional<RgbaImage>> out = std::optional<RgbaImage>();
  run([&] {
    Display* d = display_.get();
    const Atom png = x11::atom(d, "image/png");
    std::optional<std::string> bytes;
    if (still_own(clipboard_)) {
      if (const Format* format = held_format(clipboard_, png)) bytes = format->bytes;
    } else {
      auto offered = targets(clipboard_);
      if (!offered) {
        out = fail(offered.error());
        return;
      }
      if (std::find(offered->begin(), offered->end(), png) == offered->end()) return;
      auto fetched = fetch(clipboard_, png);
      if (!fetched) {
        out = fail(fetched.error());
        return;
      }
      bytes = std::move(*fetched);
    }
    if (!bytes) return;
    auto decoded = decode_png(*bytes);
    if (!decoded) {
      out = fail(decoded.error());
      return;
    }
    out = std::optional<RgbaImage>(std::move(*decoded));
  });
  return out;
}

Result<std::optional<std::vector<std::string>>> X11Clipboard::files() {
  Result<std::optional<std::vector<std::string>>> out = std::optional<std::vector<std::string>>();
  run([&] {
    Display* d = display_.get();
    const Atom uri_list = x11::atom(d, "text/uri-list");
    const Atom gnome = x11::atom(d, "x-special/gnome-copied-files");
    std::vector<Atom> offered;
    if (still_own(clipboard_)) {
      for (const auto& format : clipboard_.held->formats) offered.push_back(format.target);
    } else {
      auto list = targets(clipboard_);
      if (!list) {
        out = fail(list.error());
        return;
      }
      offered = std::move(*list);
    }
    for (const Atom target : {uri_list, gnome}) {
      if (std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
      std::optional<std::string> bytes;
      // Looked up anew for each target, because the wait in a fetch can have dropped the held data
      // in between.
      if (const Format* format = held_format(clipboard_, target)) {
        bytes = format->bytes;
      } else {
        auto fetched = fetch(clipboard_, target);
        if (!fetched) {
          out = fail(fetched.error());
          return;
        }
        bytes = std::move(*fetched);
      }
      if (!bytes) continue;
      std::string_view list = *bytes;
      if (target == gnome) {
        // "copy" or "cut" on the first line, then the addresses.
        const auto first = list.find('\n');
        list = first == std::string_view::npos ? std::string_view{} : list.substr(first + 1);
      }
      auto paths = paths_of_uri_list(list);
      // A list without local paths, such as one of web addresses, does not end the search; if
      // neither target has a local path, the result stays empty.
      if (!paths.empty()) {
        out = std::optional<std::vector<std::string>>(std::move(paths));
        return;
      }
    }
  });
  return out;
}

// Takes the selection and, only once that has worked, replaces the slot's data; on failure the
// slot is left as it was. Must run on the clipboard's thread.
Result<void> X11Clipboard::own(Slot& slot, std::vector<Format> formats) {
  Display* d = display_.get();
  const Time now = server_time();
  XSetSelectionOwner(d, slot.atom, window_, now);
  // XSetSelectionOwner reports nothing, and the server ignores a request older than the last
  // change of owner, so asking back is the only way to know.
  if (XGetSelectionOwner(d, slot.atom) != window_) {
    return fail(&slot == &primary_ ? "Another program kept the primary selection"
                                   : "Another program kept the clipboard");
  }
  slot.held = Held{std::move(formats), now};
  // Set before any further event is handled, or handle() would take the notice of this change for
  // a foreign one and count it twice.
  slot.last_own_change = now;
  if (&slot == &clipboard_) changes_.fetch_add(1);
  return {};
}

// Offers the same text under several names, since programs differ in the target they ask for.
// Invalid UTF-8 is replaced first, so that the formats agree.
Result<void> X11Clipboard::set_text(std::string_view text, bool secret, Selection which) {
  Result<void> out;
  const std::string valid = utf8_lossy(text);
  run([&] {
    Display* d = display_.get();
    // Each entry is the target asked for, the type the property gets and the bytes. They differ
    // for TEXT, which leaves the encoding to the owner; the type then names the one chosen.
    std::vector<Format> formats = {
        {utf8_, utf8_, valid},
        {x11::atom(d, "text/plain;charset=utf-8"), x11::atom(d, "text/plain;charset=utf-8"), valid},
        {XA_STRING, XA_STRING, utf8_to_latin1(valid)},
        {x11::atom(d, "TEXT"), utf8_, valid},
    };
    if (secret) {
      const Atom hint = x11::atom(d, kPasswordManagerHint);
      // The same value read_secret() compares with.
      formats.push_back({hint, hint, "secret"});
    }
    out = own(slot(which), std::move(formats));
  });
  return out;
}

Result<void> X11Clipboard::set_image(const RgbaImage& image) {
  // Encoded on the caller's thread, so that the clipboard's thread stays free to answer requests
  // meanwhile.
  auto png = encode_png(image);
  if (!png) return fail(png.error());
  Result<void> out;
  run([&] {
    Display* d = display_.get();
    const Atom type = x11::atom(d, "image/png");
    out = own(clipboard_, {{type, type, std::move(*png)}});
  });
  return out;
}

Result<void> X11Clipboard::set_files(const std::vector<std::string>& paths) {
  std::string uris;
  for (const auto& path : paths) {
    uris += file_uri(path);
    uris += "\r\n";
  }
  std::string gnome_list = "copy";
  for (const auto& path : paths) gnome_list += "\n" + file_uri(path);
  Result<void> out;
  run([&] {
    Display* d = display_.get();
    const Atom uri_list = x11::atom(d, "text/uri-list");
    const Atom gnome = x11::atom(d, "x-special/gnome-copied-files");
    out = own(clipboard_, {{uri_list, uri_list, uris}, {gnome, gnome, gnome_list}});
  });
  return out;
}

// Leaves the selection without an owner, even if another program held it. The timestamp is kept so
// that handle() recognises the notice, which names None as owner, as ours.
Result<void> X11Clipboard::clear(Selection which) {
  run([&] {
    Display* d = display_.get();
    Slot& cleared = slot(which);
    const Time now = server_time();
    XSetSelectionOwner(d, cleared.atom, None, now);
    XSync(d, False);
    cleared.held.reset();
    cleared.last_own_change = now;
    if (which == Selection::clipboard) changes_.fetch_add(1);
  });
  return {};
}

std::uint64_t X11Clipboard::change_count() {
  // A round trip first, so that every change the server reported before
  // this call has been counted.
  run([&] {
    XSync(display_.get(), False);
    drain();
  });
  return changes_.load();
}

// Counts the formats on offer, leaving out names that only serve the protocol: TARGETS, TIMESTAMP,
// UTF8_STRING and STRING give 2. An empty clipboard gives 0.
std::uint32_t X11Clipboard::format_count() {
  std::uint32_t out = 0;
  run([&] {
    Display* d = display_.get();
    auto list = targets(clipboard_);
    if (!list) {
      // Someone holds the clipboard but does not say what: something is there.
      out = 1;
      return;
    }
    const std::vector<std::string> meta = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                           "INSERT_SELECTION", "INSERT_PROPERTY"};
    for (const Atom a : *list) {
      // None is not an atom that has a name, so it is not looked up.
      if (a == None) continue;
      const auto name = x11::atom_name(d, a);
      if (std::find(meta.begin(), meta.end(), name) == meta.end()) ++out;
    }
  });
  return out;
}

void X11Clipboard::hand_over_to_manager() {
  // What we hold outlives us only if a clipboard manager takes a copy.
  Display* d = display_.get();
  // Only CLIPBOARD is handed over; a held PRIMARY ends with us.
  if (!clipboard_.held) return;
  const Atom manager = x11::atom(d, "CLIPBOARD_MANAGER");
  if (XGetSelectionOwner(d, manager) == None) return;
  const Atom save = x11::atom(d, "SAVE_TARGETS");
  XConvertSelection(d, manager, save, property_, window_, CurrentTime);
  // While this waits, handle() answers the manager's requests for our formats; without the wait
  // they would find no owner. The outcome is not checked: after the timeout the shutdown goes on.
  wait_for([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.selection == manager; },
           kAnswerTimeoutMs);
}

}  // namespace nimbrel
