"""With trayer as the tray host (no StatusNotifier host, so the indicator's
plain tray icon is used), a click on the icon through XTest opens the menu,
and Quit ends the program with status 0."""

import ctypes
import re
import sys
import time
import unittest

from desktop import Desktop

PROGRAM = sys.argv.pop(1) if __name__ == "__main__" else None


def tray_icon(d):
    """Absolute position and size of our icon inside trayer, or None."""
    inside_panel = False
    for line in d.run(["xwininfo", "-root", "-tree"]).splitlines():
        if '"panel": ("panel" "trayer")' in line:
            inside_panel = True
            continue
        if inside_panel and '"Nimbrel": (' in line:
            m = re.search(r"(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, x, y = map(int, m.groups())
                return x, y, w, h
    return None


def menus(d):
    """Mapped override-redirect popups (GTK menus) on the screen."""
    out = []
    for line in d.run(["xwininfo", "-root", "-children"]).splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+", line)
        if m and int(m.group(2)) > 20 and int(m.group(3)) > 20:
            wid = int(m.group(1), 16)
            attrs = d.run(["xwininfo", "-id", str(wid), "-stats"])
            if "Override Redirect State: yes" in attrs and "IsViewable" in attrs:
                out.append(wid)
    return out


def keyboard_grabbed(d):
    """Whether a client of the display holds the keyboard grab, as a menu
    does while it is up. Asked by trying to grab it: that fails while
    another client holds it; a grab that succeeds is let go at once."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_ulong]
    x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(d.display.encode())
    if not display:
        return False
    try:
        grab_success, already_grabbed, grab_mode_async, current_time = 0, 1, 1, 0
        status = x11.XGrabKeyboard(display, x11.XDefaultRootWindow(display), 0, grab_mode_async, grab_mode_async,
                                   current_time)
        if status == grab_success:
            x11.XUngrabKeyboard(display, current_time)
            x11.XSync(display, 0)
        return status == already_grabbed
    finally:
        x11.XCloseDisplay(display)


class Tray(unittest.TestCase):
    def test_click_opens_the_menu_and_quit_ends_with_status_zero(self):
        with Desktop(PROGRAM, tray=True) as d:
            app = d.launch()
            d.expect("ready")
            d.wait_until(lambda: tray_icon(d) is not None, "the tray icon")
            before = menus(d)
            # On a busy machine the tray may still be placing the icon when
            # it is first clicked: a click that opened nothing is made again
            # where the icon is then, as a user would.
            for attempt in range(4):
                x, y, w, h = tray_icon(d)
                d.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])
                try:
                    d.wait_until(lambda: len(menus(d)) > len(before), "the tray menu")
                    break
                except AssertionError:
                    if attempt == 3:
                        raise
            # The menu takes keys once it holds the keyboard, which it grabs
            # as it opens.
            d.wait_until(lambda: keyboard_grabbed(d), "the tray menu holding the keyboard", timeout=60)
            d.screenshot(d.home + "/tray.png")
            # The last item is Quit.
            d.run(["xdotool", "key", "Up", "Return"])
            d.expect("tray quit")
            d.expect("exiting")
            self.assertEqual(app.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
