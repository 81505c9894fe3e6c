"""Several monitors on a real X server (Xorg with the dummy video driver): a
signed-in user shakes the pointer near the right monitor's right and bottom
edges, just right of the boundary and on the left monitor. The overlay opens
on the pointed monitor, 20 px right of and 40 px above the pointer, clamped
inside the monitor with its 8 px margin and room for 448 x 468, and the
logged capture is the pointed monitor's size. Two layouts: two outputs side
by side (the second switched on while the program runs), and one wide
output split into two monitors by `xrandr
--setmonitor`, the right one without an output. Whatever place the overlay
had last, a shake opens it at the place computed for that shake: closed with
one Escape after it moved, it opens again at the first place (on two outputs,
and on one Xvfb monitor). One screenshot is kept in the build folder
(NIMBREL_E2E_SHOTS)."""

import os
import re
import sys
import unittest

from desktop import Desktop
from xtest_shake import shake_taken

PROGRAM = sys.argv.pop(1) if __name__ == "__main__" else None

XORG_CONF = """\
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
  EndSubSection
EndSection
"""

# A 3840 x 1080 mode within the ranges above (74 kHz, 66 Hz).
WIDE_MODE = ["3840x1080", "297.00", "3840", "3880", "3920", "4000", "1080", "1084", "1088", "1125",
             "-hsync", "+vsync"]


class XorgDesktop(Desktop):
    """The private desktop on Xorg's dummy driver, whose outputs RandR can
    switch on and arrange like real ones."""

    def start_x_server(self):
        conf = os.path.join(self.home, "xorg.conf")
        with open(conf, "w") as f:
            f.write(XORG_CONF)
        return self.start_displayfd(["Xorg", "-config", conf, "-logfile", os.path.join(self.home, "xorg.log"),
                                     "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts"], "Xorg")

    def xrandr(self, *args):
        self.run(["xrandr", *args], check=True)

    def monitors(self):
        """(name, x, y, width, height) of every RandR monitor."""
        out = []
        for line in self.run(["xrandr", "--listmonitors"]).splitlines()[1:]:
            m = re.match(r"\s*\d+: [+*]*(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", line)
            if m:
                name, w, h, x, y = m.groups()
                out.append((name, int(x), int(y), int(w), int(h)))
        return out


def overlay_at(d):
    for wid in d.by_role("overlay"):
        if d.map_state(wid) == "IsViewable":
            return d.geometry(wid)[:2]
    return None


def beside(point, side):
    """The overlay's places, 20 px right of and 40 px above the pointer, for
    a shake completed at `point` away from the monitor's edges. The listener
    reads the pointer's place when it takes a motion event, so on a busy
    machine a late read finds it at the turning point across (160 px to
    `side`) or already at rest where the shake ends (80 px to `side`); each
    of the three counts."""
    x, y = point
    return [(x + dx * side + 20, y - 40) for dx in (0, 160, 80)]


class Monitors(unittest.TestCase):
    def shake_and_check(self, d, point, side, overlay, capture):
        """`overlay`: the overlay's place for a shake completed at `point`,
        or a list of places that count (see `beside`)."""
        places = overlay if isinstance(overlay, list) else [overlay]
        self.assertEqual(shake_taken(d, *point, side), capture, f"shake at {point}")
        d.wait_until(lambda: overlay_at(d) in places, f"the overlay at {overlay} for a shake at {point}; "
                     f"it is at {overlay_at(d)}")

    def close_with_escape(self, d):
        """One Escape, typed into the overlay the shake showed (it has the
        keyboard), hides it."""
        d.run(["xdotool", "key", "Escape"])
        d.wait_until(lambda: overlay_at(d) is None, "the overlay hidden by one Escape", timeout=5)

    def start(self, d):
        d.run(["xsetroot", "-solid", "#d0d4dc"])
        d.store_session()
        d.launch()
        # The static windows exist once the loop runs; the listener starts
        # right after (a shake before it is tried again).
        d.wait_until(lambda: d.by_role("overlay") != [], "the overlay window: " + d.stderr()[-1500:], timeout=60)

    def test_two_outputs_side_by_side_one_added_while_running(self):
        with XorgDesktop(PROGRAM) as d:
            # DUMMY0 1920 x 1080; DUMMY1 1280 x 1024 comes on right of it
            # while the program runs.
            d.xrandr("--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0")
            self.start(d)
            d.xrandr("--addmode", "DUMMY1", "1280x1024")
            d.xrandr("--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0")
            self.assertEqual([m[1:] for m in d.monitors()], [(0, 0, 1920, 1080), (1920, 0, 1280, 1024)])
            # Near the right and bottom edges: clamped to 1920 + 1280 - 448 and 1024 - 468.
            self.shake_and_check(d, (3180, 1010), -1, (2752, 556), (1280, 1024))
            # Just right of the boundary: beside the pointer (at 1925, or
            # read late at 2085 or at the rest point 2005).
            self.shake_and_check(d, (1925, 300), 1, beside((1925, 300), 1), (1280, 1024))
            # The left monitor.
            self.shake_and_check(d, (1900, 1000), -1, (1472, 612), (1920, 1080))
            # Closed, then a shake at the first place again opens there, not
            # where the overlay last stood; nor where it was moved.
            self.reopens_at_its_place(d, (3180, 1010), -1, (2752, 556), (1280, 1024), (300, 200))

    def test_one_screen_split_into_two_monitors(self):
        with XorgDesktop(PROGRAM) as d:
            # One 3840 x 1080 output; the left 2560 px keep the output, the
            # right 1280 px are a monitor without one.
            d.xrandr("--newmode", *WIDE_MODE)
            d.xrandr("--addmode", "DUMMY0", "3840x1080")
            d.xrandr("--output", "DUMMY0", "--mode", "3840x1080", "--pos", "0x0")
            d.xrandr("--setmonitor", "Left", "2560/677x1080/286+0+0", "DUMMY0")
            d.xrandr("--setmonitor", "Right", "1280/338x1080/286+2560+0", "none")
            self.assertEqual(sorted(d.monitors()), [("Left", 0, 0, 2560, 1080), ("Right", 2560, 0, 1280, 1080)])
            self.start(d)
            # Near the right and bottom edges: clamped to 2560 + 1280 - 448 and 1080 - 468.
            self.shake_and_check(d, (3820, 1060), -1, (3392, 612), (1280, 1080))
            shots = os.environ.get("NIMBREL_E2E_SHOTS")
            if shots:
                os.makedirs(shots, exist_ok=True)
                d.screenshot(os.path.join(shots, "monitors-split.png"))
            # Just right of the boundary: beside the pointer, on the right monitor.
            self.shake_and_check(d, (2565, 400), 1, beside((2565, 400), 1), (1280, 1080))
            # The left monitor.
            self.shake_and_check(d, (2500, 1000), -1, (2112, 612), (2560, 1080))

    def move_overlay(self, d, to):
        """Moves the shown overlay elsewhere from outside the program (as the
        window manager or another tool may)."""
        [wid] = [w for w in d.by_role("overlay") if d.map_state(w) == "IsViewable"]
        d.run(["xdotool", "windowmove", "--sync", str(wid), str(to[0]), str(to[1])])
        d.wait_until(lambda: overlay_at(d) == to, f"the overlay moved to {to}; it is at {overlay_at(d)}")

    def reopens_at_its_place(self, d, point, side, place, capture, elsewhere):
        """Closed with one Escape, the overlay opens at `place` again for a
        shake at `point`; so it does after it was moved to `elsewhere` while
        shown (a place GTK took for the one it last asked for) and closed."""
        self.close_with_escape(d)
        self.shake_and_check(d, point, side, place, capture)
        self.move_overlay(d, elsewhere)
        self.close_with_escape(d)
        self.shake_and_check(d, point, side, place, capture)

    def test_one_monitor_a_then_b_then_closed_then_a_opens_at_a(self):
        with Desktop(PROGRAM) as d:
            self.start(d)
            # A, near the bottom right corner: clamped to 1280 - 448 and 800 - 468.
            self.shake_and_check(d, (1260, 790), -1, (832, 332), (1280, 800))
            # B while it is open: beside the pointer (or where it was read late).
            self.shake_and_check(d, (300, 300), 1, beside((300, 300), 1), (1280, 800))
            # Closed, A again: at A's place, not at B's; nor where it was moved.
            self.reopens_at_its_place(d, (1260, 790), -1, (832, 332), (1280, 800), (400, 100))


if __name__ == "__main__":
    unittest.main()
