"""A shake made the way a hand makes one: pointer motion injected through
XTest (which the program's raw-motion listener sees, unlike a warp), quick
strokes left and right around a point, ending on it."""

import ctypes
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
