// The minimal reference for bench/shake: XI2 raw motion on the root window,
// the pointer read with XQueryPointer on every motion, the program's shake
// rule (3 reversals of legs of at least 30 px within 600 ms, then a 2 s
// pause), and on a shake a window (role "overlay") mapped beside the
// pointer. It unmaps the window when the window loses the focus, as the
// overlay hides itself.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <stdlib.h>
#include <time.h>

enum { N = 4096 };
static long xs[N];
static double ts[N], last_shake = -1e9;
static int head, count;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long at(int i) { return xs[(head + i) % N]; }

static int shake(long x) {
  const double t = now_ms();
  if (count == N) head = (head + 1) % N, count--;
  xs[(head + count) % N] = x, ts[(head + count) % N] = t, count++;
  while (count > 0 && t - ts[head] > 600) head = (head + 1) % N, count--;
  if (t - last_shake < 2000 || count < 3) return 0;
  int legs = 0, dir = 0;
  long anchor = at(0);
  for (int i = 1; i < count; i++) {
    if (at(i) == at(i - 1)) continue;
    const int d = at(i) > at(i - 1) ? 1 : -1;
    if (dir != 0 && d != dir) legs += labs(at(i - 1) - anchor) >= 30, anchor = at(i - 1);
    dir = d;
  }
  if (dir != 0) legs += labs(at(count - 1) - anchor) >= 30;
  if (legs - 1 < 3) return 0;
  last_shake = t, count = 0;
  return 1;
}

int main(void) {
  Display* d = XOpenDisplay(NULL);
  int op, ev, err;
  if (d == NULL || !XQueryExtension(d, "XInputExtension", &op, &ev, &err)) return 1;
  const Window root = DefaultRootWindow(d);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask = {XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, root, &mask, 1);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 440, 152, 0, 0, 0xFFFFFF);
  XSelectInput(d, w, FocusChangeMask);
  XStoreName(d, w, "shake reference");
  XChangeProperty(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), XA_STRING, 8, PropModeReplace,
                  (const unsigned char*)"overlay", 7);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == FocusOut && e.xfocus.mode == NotifyNormal) XUnmapWindow(d, w), XFlush(d);
    if (e.type != GenericEvent || e.xcookie.extension != op || !XGetEventData(d, &e.xcookie)) continue;
    XFreeEventData(d, &e.xcookie);
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int m;
    XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &m);
    if (shake(rx)) XMoveWindow(d, w, rx + 20, ry - 40), XMapRaised(d, w), XFlush(d);
  }
}
