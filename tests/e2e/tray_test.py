"""With trayer as the tray host (no StatusNotifier host, so the indicator's
plain tray icon is used), a click on the icon through XTest opens the menu,
and Quit ends the program with status 0."""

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


class Tray(unittest.TestCase):
    def test_click_opens_the_menu_and_quit_ends_with_status_zero(self):
        with Desktop(PROGRAM, tray=True) as d:
            app = d.launch()
            d.expect("ready")
            d.wait_until(lambda: tray_icon(d) is not None, "the tray icon")
            x, y, w, h = tray_icon(d)
            before = menus(d)
            d.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])
            d.wait_until(lambda: len(menus(d)) > len(before), "the tray menu")
            d.screenshot(d.home + "/tray.png")
            # The last item is Quit.
            d.run(["xdotool", "key", "Up", "Return"])
            d.expect("tray quit")
            d.expect("exiting")
            self.assertEqual(app.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
