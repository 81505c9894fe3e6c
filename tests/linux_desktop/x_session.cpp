/*
 * Starts a throwaway Xvfb server, optionally with openbox on it, and opens plain Xlib windows
 * there that tests can inspect and send keys to. XSession::start launches the server, reads the
 * display number from its output, points DISPLAY at it and only then starts the manager, which is
 * given no display on its command line. A TestWindow has its own connection to the display, so it
 * has to be destroyed before the session stops the server. Waits for X state that changes in other
 * processes go through eventually, which polls a condition up to a deadline.
 */
#include "tests/linux_desktop/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

namespace nimbrel::testing {

namespace {

// Looks on the root window for the property with which an EWMH window manager announces itself. If
// it is missing, items stays 0 and the answer is false.
bool has_wm(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                     XA_WINDOW, &type, &format, &items, &after, &data);
  const bool found = items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return found;
}

}  // namespace

// The condition is tried before the clock is read, so it runs at least once even with a zero
// limit. The limit does not interrupt a call that blocks.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A program that does not start, a failed exchange and an unsuccessful exit all become errors; in
// the last case the output is dropped. The message uses argv.front(), so argv needs at least one
// element.
Result<std::string> run_program(const std::vector<std::string>& argv, std::string_view input, bool capture) {
  ProcessOptions options;
  options.argv = argv;
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = capture ? Stdio::pipe : Stdio::null;
  options.stderr_mode = Stdio::null;
  auto process = Subprocess::start(options);
  if (!process) return fail(process.error());
  auto output = process->communicate(input, std::chrono::seconds(20));
  if (!output) return fail(output.error());
  if (!output->status.success()) return fail(fmt::format("{} failed", argv.front()));
  return output->stdout_bytes;
}

// The session is owned from the start, so once the server has been moved into it, a failing return
// runs the destructor and stops what was started.
Result<std::unique_ptr<XSession>> XSession::start(bool window_manager) {
  std::unique_ptr<XSession> session(new XSession());
  ProcessOptions options;
  // -displayfd: the server picks a free display number and writes it out.
  // Key auto-repeat would add presses to a key held down while the machine
  // is busy; the tests count presses, so it starts only after a minute.
  options.argv = {"Xvfb",   "-displayfd", "1",          "-nolisten", "tcp",      "-screen",
                  "0",      "640x480x24", "-noreset",   "-ardelay",  "60000"};
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null;
  auto server = Subprocess::start(options);
  if (!server) return fail(server.error());
  std::string number;
  // One deadline covers the whole read: the number may arrive in pieces, and each round waits only
  // for what is left of the 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Xvfb did not report its display in time");
    pollfd p{server->stdout_fd(), POLLIN, 0};
    // A timeout (0) and an interrupted wait (-1) both go back to the loop head, where the deadline
    // decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto piece = server->read_some(Subprocess::Stream::out);
    if (!piece || piece->empty()) return fail("Xvfb ended before it reported its display");
    number += *piece;
  }
  // For "99\n" the newline is at index 2, so the number becomes "99" and the display ":99".
  number.resize(number.find('\n'));
  session->display_ = ":" + number;
  session->server_.emplace(std::move(*server));
  // Copied before setenv replaces the value. It stays empty when DISPLAY was not set, and the
  // destructor then unsets it again.
  if (const char* old = std::getenv("DISPLAY")) session->old_display_ = old;
  setenv("DISPLAY", session->display_.c_str(), 1);

  if (window_manager) {
    ProcessOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    wm.stdout_mode = Stdio::null;
    wm.stderr_mode = Stdio::null;
    auto started = Subprocess::start(wm);
    if (!started) return fail(started.error());
    session->wm_.emplace(std::move(*started));
    if (!eventually([&] { return has_wm(session->display_); }, std::chrono::seconds(20))) {
      return fail("openbox did not come up");
    }
    // The manager announces itself before it handles map requests: it is
    // ready once a probe window comes up managed.
    bool ready = false;
    // Each attempt maps a new window, since one mapped too early may never enter the manager's
    // list. Ten waits of two seconds bound this at about 20 seconds, and each probe is gone before
    // the next one opens.
    for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
      TestWindow probe(session->display_, {.title = "probe", .class_name = "Probe", .width = 10, .height = 10});
      ready = probe.wait_shown(true, std::chrono::seconds(2));
    }
    if (!ready) return fail("openbox does not manage windows");
  }
  return session;
}

// The manager goes first because it is a client of the server; the other way round it would lose
// its connection while still running.
XSession::~XSession() {
  if (wm_) wm_->terminate(std::chrono::milliseconds(2000));
  if (server_) server_->terminate(std::chrono::milliseconds(2000));
  if (old_display_) {
    setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

struct TestWindow::Impl {
  Display* display = nullptr;
  Window window = None;
  std::vector<unsigned long> keysyms;
};

// A failed connection leaves display null: id() is then 0 and wait_shown returns false. The
// properties are set before the window is mapped, because a manager reads them when it handles the
// map request.
TestWindow::TestWindow(const std::string& display, const TestWindowSpec& spec) : impl_(std::make_unique<Impl>()) {
  Display* d = XOpenDisplay(display.c_str());
  impl_->display = d;
  if (d == nullptr) return;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = spec.rgb;
  attributes.override_redirect = spec.override_redirect ? True : False;
  attributes.event_mask = StructureNotifyMask | ExposureMask | (spec.select_keys ? KeyPressMask : 0);
  // Depth 24 fits the 640x480x24 screen that XSession::start asks for; a root window of another
  // depth would make the server refuse this one.
  const Window w = XCreateWindow(d, DefaultRootWindow(d), spec.x, spec.y, spec.width, spec.height, 0, 24,
                                 InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask,
                                 &attributes);
  impl_->window = w;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
  // The older WM_NAME gets a text of its own, so a reported title shows which of the two
  // properties was read.
  XStoreName(d, w, "legacy name");
  // WM_CLASS is two null-terminated strings, instance and then class. For "Probe" that makes 12 +
  // 1 + 5 + 1 = 19 bytes.
  std::string class_hint = "nimbrel-test";
  class_hint.push_back('\0');
  class_hint += spec.class_name;
  class_hint.push_back('\0');
  XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(class_hint.data()), static_cast<int>(class_hint.size()));
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value is
  // widened before its address is passed.
  const long pid = spec.pid;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  if (spec.utility) {
    const long type = static_cast<long>(XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False));
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
  }
  if (spec.transient_for != 0) XSetTransientForHint(d, w, static_cast<Window>(spec.transient_for));
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XMapWindow(d, w);
  // Waits until the server has processed the requests, so other connections can find the window by
  // its id from here on. A manager may still need time to show it.
  XSync(d, False);
}

TestWindow::~TestWindow() {
  if (impl_->display == nullptr) return;
  if (impl_->window != None) XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

std::uint64_t TestWindow::id() const { return impl_->window; }

bool TestWindow::wait_shown(bool managed, std::chrono::milliseconds limit) {
  Display* d = impl_->display;
  if (d == nullptr) return false;
  return eventually(
      [&] {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, impl_->window, &attributes) || attributes.map_state != IsViewable) return false;
        if (!managed) return true;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so this reads up to 1024 window ids.
        XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &items, &after, &data);
        bool listed = false;
        for (unsigned long i = 0; data != nullptr && i < items; ++i) {
          listed = listed || reinterpret_cast<unsigned long*>(data)[i] == impl_->window;
        }
        if (data != nullptr) XFree(data);
        return listed;
      },
      limit);
}

// The list grows over the life of the window: a later call returns the earlier presses again,
// followed by the new ones. XSync first brings in the events the server has already sent.
std::vector<unsigned long> TestWindow::pressed_keysyms() {
  Display* d = impl_->display;
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    // Xlib caches the keyboard mapping; without the refresh, later presses would be translated
    // with the old layout.
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress) {
      char text[32];
      KeySym sym = NoSymbol;
      // The lookup applies the modifiers: Shift with the A key is recorded as XK_A, and the press
      // of Shift itself is dropped.
      XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
      if (!IsModifierKey(sym)) impl_->keysyms.push_back(sym);
    }
  }
  return impl_->keysyms;
}

}  // namespace nimbrel::testing
