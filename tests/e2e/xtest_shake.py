"""A shake made the way a hand makes one: pointer motion injected through
XTest (which the program's raw-motion listener sees, unlike a warp), quick
strokes left and right around a point, ending on it."""

import ctypes
import re
import time

_x11 = ctypes.CDLL("libX11.so.6")
_xtst = ctypes.CDLL("libXtst.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]


def shake(display, x, y, stroke=120, strokes=8, pause=0.03):
    dpy = _x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    try:
        for i in range(strokes):
            _xtst.XTestFakeMotionEvent(dpy, -1, x + (stroke if i % 2 == 0 else -stroke), y, 0)
            _x11.XFlush(dpy)
            time.sleep(pause)
        _xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
        _x11.XFlush(dpy)
    finally:
        _x11.XCloseDisplay(dpy)


def shake_until(d, x, y, shown, why, tries=3, timeout=15, last_timeout=None):
    """Shakes at (x, y) until `shown()` holds: on a busy machine injected
    strokes can come too slowly to make a shake, so it shakes again, as a
    hand would, after the detector's pause (at most `tries` shakes; the last
    is waited for `last_timeout` seconds, `timeout` by default)."""
    for attempt in range(tries):
        shake(d.display, x, y)
        last = attempt == tries - 1
        try:
            d.wait_until(shown, why, timeout=last_timeout if last and last_timeout else timeout)
            return
        except AssertionError:
            if last:
                raise AssertionError(f"no {why} after {tries} shakes: {d.stderr()[-2000:]}")
            time.sleep(2.5)  # past the last shake's cooldown


def grabs(d):
    """The capture sizes the program logged, in order."""
    return re.findall(r"\[screenshot\] raw pixel grab: (\d+)×(\d+)", d.stderr())


def shake_ending_at(d, x, y, side):
    """A real shake whose third reversal, which completes it, comes at
    (x, y): strokes of 160 px between (x, y) and the point on `side` (-1
    left, 1 right), 80 ms apart so the listener reads every turn. It waits
    first until the last shake's cooldown (2 s) is over and the pointer has
    rested longer than the detector remembers."""
    time.sleep(2.5)
    shake(d.display, x + 80 * side, y, stroke=-80 * side, pause=0.08)


def shake_taken(d, x, y, side=-1):
    """Shakes at (x, y) until the program takes a shake (it logs a new
    capture): strokes slowed past the detector's window make none, so it
    tries up to three times. Returns the logged capture size."""
    before = len(grabs(d))
    for _ in range(3):
        shake_ending_at(d, x, y, side)
        try:
            d.wait_until(lambda: len(grabs(d)) > before, "a shake's capture", timeout=10)
            break
        except AssertionError:
            continue
    got = grabs(d)
    if len(got) <= before:
        raise AssertionError(f"no shake at {(x, y)} was taken: {d.stderr()[-3000:]}")
    return tuple(int(v) for v in got[before])
