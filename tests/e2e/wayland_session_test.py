"""The shipped program told that it runs in a Wayland session (WAYLAND_DISPLAY
set) with GDK_BACKEND=wayland, on an X display as XWayland would give it:
it starts on X11 anyway and says so, says once what reaches only X11
applications, and a shake whose capture is all black (what an X11 program
reads of a Wayland desktop) sends no screenshot. Without any X display it
ends with "Cannot open display"."""

import os
import subprocess
import sys
import tempfile
import unittest

from desktop import Desktop
from xtest_shake import shake

PROGRAM = sys.argv.pop(1) if __name__ == "__main__" else None
WAYLAND = {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": "wayland-nimbrel-e2e"}


class WaylandSession(unittest.TestCase):
    def test_starts_on_x11_and_sends_no_black_screenshot(self):
        with Desktop(PROGRAM, env=WAYLAND) as d:
            d.run(["xsetroot", "-solid", "black"])
            d.store_session()
            app = d.launch()
            d.wait_until(lambda: d.by_role("overlay") != [], "the overlay window: " + d.stderr()[-1500:],
                         timeout=60)
            # The first start's welcome window goes, so the screen is all
            # black, as an X11 program reads a Wayland desktop.
            found = []
            d.wait_until(lambda: found.extend(d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"])) or found,
                         "the welcome window", timeout=30)
            d.close(found[0])
            d.wait_until(lambda: d.map_state(found[0]) == "IsUnMapped", "the welcome window hidden")
            err = d.stderr()
            self.assertIn("[shell] GDK_BACKEND=wayland ignored: Nimbrel uses the X11 backend\n", err)
            self.assertEqual(err.count("[desktop] Wayland session: Nimbrel runs through XWayland"), 1, err)

            for _ in range(3):  # strokes slowed past the detector's window make no shake: once more
                shake(d.display, 640, 400, pause=0.08)
                try:
                    d.wait_until(lambda: "[shake] screenshot: " in d.stderr(), "a shake", timeout=10)
                    break
                except AssertionError:
                    continue
            err = d.stderr()
            self.assertIn("[screenshot] all black on a Wayland session", err)
            self.assertIn("[shake] screenshot: NONE — no screenshot will be sent to the model", err)
            self.assertNotIn("screenshot: OK", err)
            d.wait_until(lambda: any(d.map_state(w) == "IsViewable" for w in d.by_role("overlay")), "the overlay")
            self.assertIsNone(app.poll())

    def test_without_an_x_display_it_cannot_open_one(self):
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
            env.update(WAYLAND, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_RUNTIME_DIR=home)
            r = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 101, r.stderr)
            self.assertIn("Cannot open display", r.stderr)


if __name__ == "__main__":
    unittest.main()
