// Drives bench/shake on the display in $DISPLAY, acting as the user with
// XTest and watching with a connection of its own.
//
//   shake_driver shakes <count> [marks-file]
//     Shakes the pointer <count> times (x +40, -40, +40, -40 at 30 ms steps,
//     the rule's fifth sample completing the shake) and prints, per shake,
//     the milliseconds from the last motion to the window with role
//     "overlay" becoming viewable and, when a marks file is given, to the
//     first "context-ready" mark after it (and, third, the "shake-detected"
//     mark: when the loop thread took the overlay's show request). Before the next shake, which
//     comes after the 2 s pause, the driver's own window takes the focus, and
//     the overlay hides itself as it does whenever it loses the focus.
//   shake_driver motions <count> <pid>
//     Moves the pointer <count> times, 5 px steps every 2 ms (never a
//     shake), and prints the CPU time that process <pid> spent per motion,
//     less what it spends idle over the same time.
//
// Every time is CLOCK_MONOTONIC, the clock the marks file uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string role_of(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), 0, 64, False, XA_STRING, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<const char*>(data), items);
  }
  if (data != nullptr) XFree(data);
  return out;
}

Window find_role(Display* d, Window w, const std::string& role) {
  if (role_of(d, w) == role) return w;
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) found = find_role(d, children[i], role);
  if (children != nullptr) XFree(children);
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Waits for the window's map state to become `want`, reading its structure
// and visibility events; the time it was seen, or nothing after `limit_ms`.
std::optional<Clock::time_point> wait_viewable(Display* d, Window w, bool want, int limit_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    if (viewable(d, w) == want) return Clock::now();
    if (XQLength(d) > 0) continue;  // events that came in during the check
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

void move(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

// A small window of the driver's own in a corner, shown once; taking the
// focus to it makes the overlay lose it.
Window own_window(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 160, 60, 0, 0, 0x808080);
  XStoreName(d, w, "shake driver");
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

void take_focus(Display* d, Window w) {
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
}

// The first mark of `event` at or after `after`, waiting up to `limit_ms`.
std::optional<Clock::time_point> wait_mark(const std::string& path, const std::string& event, Clock::time_point after,
                                           int limit_ms) {
  const auto after_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count();
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < deadline) {
    std::ifstream marks(path);
    long long ns = 0;
    std::string name;
    while (marks >> ns >> name) {
      if (name == event && ns >= after_ns) return Clock::time_point(std::chrono::nanoseconds(ns));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

int shakes(Display* d, int count, const char* marks) {
  const Window root = DefaultRootWindow(d);
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  Window overlay = None;
  for (int i = 0; i < 300 && overlay == None; ++i) {
    overlay = find_role(d, root, "overlay");
    if (overlay == None) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (overlay == None) {
    std::fprintf(stderr, "no window with the role \"overlay\"\n");
    return 1;
  }
  XSelectInput(d, overlay, StructureNotifyMask | VisibilityChangeMask);
  const Window mine = own_window(d);
  if (!wait_viewable(d, mine, true, 5000)) return 1;
  for (int i = 0; i < count; ++i) {
    if (viewable(d, overlay)) {
      take_focus(d, mine);
      if (!wait_viewable(d, overlay, false, 3000)) {
        std::fprintf(stderr, "the overlay stayed on screen\n");
        return 1;
      }
    }
    const int x = w / 3 + (i % 5) * 37, y = h / 2 + (i % 7) * 23;
    const int xs[] = {x, x + 40, x, x + 40, x};
    Clock::time_point last;
    for (int step = 0; step < 5; ++step) {
      if (step > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (step == 4) last = Clock::now();
      move(d, xs[step], y);
    }
    const auto shown = wait_viewable(d, overlay, true, 5000);
    std::optional<Clock::time_point> ready, detected;
    if (marks != nullptr) {
      ready = wait_mark(marks, "context-ready", last, 5000);
      detected = wait_mark(marks, "shake-detected", last, 100);
    }
    const auto since_last = [&](const std::optional<Clock::time_point>& t) { return t ? ms_between(last, *t) : -1.0; };
    std::printf("%.2f %.2f %.2f\n", since_last(shown), since_last(ready), since_last(detected));
    std::fflush(stdout);
    // Past the pause after a shake before the next one.
    std::this_thread::sleep_until(last + std::chrono::milliseconds(2300));
  }
  if (viewable(d, overlay)) take_focus(d, mine);
  return 0;
}

// Nanoseconds that every thread of the process has run.
long long cpu_ns(int pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (stat >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

int motions(Display* d, int count, int pid) {
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  const auto pace = std::chrono::milliseconds(2);
  move(d, w / 2, h / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Idle first, over the same time the motions take.
  const long long idle_start = cpu_ns(pid);
  std::this_thread::sleep_for(pace * count);
  const long long idle = cpu_ns(pid) - idle_start;
  const long long start = cpu_ns(pid);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    move(d, w / 2 + (i % 2 == 0 ? 5 : 0), h / 2 + (i / 2) % 3);
    next += pace;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long long busy = cpu_ns(pid) - start;
  std::printf("%.1f\n", static_cast<double>(busy - idle) / 1000.0 / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  // A window that goes while the tree is searched (the program makes and
  // drops windows as it starts) answers nothing; it ends no run.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "shakes") return shakes(d, std::atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
  if (mode == "motions" && argc > 3) return motions(d, std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s shakes <count> [marks] | motions <count> <pid>\n", argv[0]);
  return 2;
}
