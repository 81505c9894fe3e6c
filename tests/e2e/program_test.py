"""The shipped program under Xvfb: a signed-out start maps the welcome
window, rendered from the embedded interface with its style sheet and fonts;
closing it hides it; the tray's Quit ends the program with status 0."""

import os
import re
import subprocess
import sys
import unittest

from desktop import Desktop
from tray_test import menus, tray_icon

PROGRAM = sys.argv.pop(1)


def pixel(d, path, x, y):
    """(r, g, b) of one pixel of a screenshot, read by ImageMagick."""
    out = d.run(["convert", path, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"], check=True)
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


class Program(unittest.TestCase):
    def test_signed_out_start_shows_the_styled_welcome_and_quit_ends_with_zero(self):
        with Desktop(PROGRAM, tray=True) as d:
            app = d.launch()
            # The window found by the wait is the one used: a second search can
            # come back empty when another window vanishes while xdotool walks
            # the tree.
            found = []

            def welcome_mapped():
                found[:] = d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"])
                return found != []

            d.wait_until(welcome_mapped, "the welcome window", timeout=30)
            [wid] = found
            x, y, w, h = d.geometry(wid)
            self.assertEqual((w, h), (820, 540))

            # The page's style sheet applies: the primary button is drawn in
            # the accent colour (an unstyled page shows a grey system button).
            shots = os.environ.get("NIMBREL_E2E_SHOTS", d.home)
            os.makedirs(shots, exist_ok=True)
            shot = os.path.join(shots, "program-welcome.png")

            def accent_button():
                d.screenshot(shot)
                r, g, b = pixel(d, shot, x + 80, y + 383)
                return r < 120 and g > 170 and b > 190

            d.wait_until(accent_button, "the styled welcome page", timeout=30)

            # Closing the welcome window hides it; the window stays.
            d.close(wid)
            d.wait_until(lambda: d.map_state(wid) == "IsUnMapped", "the welcome window hidden")
            d.wait_until(lambda: d.search(["--name", "^Welcome to Nimbrel$"]) == [wid], "the same welcome window")
            self.assertIsNone(app.poll())

            # Tray menu, last item Quit.
            d.wait_until(lambda: tray_icon(d) is not None, "the tray icon: " + d.stderr()[-1500:])
            tx, ty, tw, th = tray_icon(d)
            before = menus(d)
            d.run(["xdotool", "mousemove", str(tx + tw // 2), str(ty + th // 2), "click", "1"])
            d.wait_until(lambda: len(menus(d)) > len(before), "the tray menu")
            d.run(["xdotool", "key", "Up", "Return"])
            self.assertEqual(app.wait(timeout=20), 0, d.stderr()[-2000:])

    def test_a_second_start_on_the_same_data_folder_exits_zero_and_leaves_the_first(self):
        with Desktop(PROGRAM) as d:
            first = d.launch()
            d.wait_until(lambda: d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"]) != [],
                         "the welcome window")
            second = subprocess.run([PROGRAM], env=d.env, capture_output=True, text=True, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr[-2000:])
            self.assertIn("Nimbrel is already running.", second.stderr)
            self.assertIsNone(first.poll(), d.stderr()[-2000:])
            self.assertEqual(len(d.search(["--name", "^Welcome to Nimbrel$"])), 1)


if __name__ == "__main__":
    unittest.main()
