"""The overlay shown beside the pointer: borderless, above other windows,
off the taskbar, at the point plus (20, -40), at its configured size. The
screenshot is kept in the build folder (NIMBREL_E2E_SHOTS) for a person."""

import os
import sys
import unittest

from desktop import Desktop
from pictures import still_screenshot

PROGRAM = sys.argv.pop(1)


class Overlay(unittest.TestCase):
    def test_overlay_beside_the_pointer(self):
        with Desktop(PROGRAM, env={"NIMBREL_E2E_OVERLAY_AT": "600,400"}) as d:
            # A light desktop, so the overlay's own pixels stand out.
            d.run(["xsetroot", "-solid", "#d0d4dc"])
            d.run(["xdotool", "mousemove", "600", "400"])
            d.launch()
            d.expect("ready")
            d.expect("loaded overlay")
            d.wait_until(lambda: any(d.map_state(w) == "IsViewable" for w in d.by_role("overlay")), "overlay")
            [wid] = d.by_role("overlay")
            self.assertEqual(d.geometry(wid), (620, 360, 440, 152))
            state = d.run(["xprop", "-id", str(wid), "_NET_WM_STATE"])
            self.assertIn("_NET_WM_STATE_ABOVE", state)
            self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
            frame = d.run(["xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"])
            self.assertIn("= 0, 0, 0, 0", frame)  # no decorations
            [welcome] = d.search(["--name", "^Welcome to Nimbrel$"])
            self.assertEqual(d.map_state(welcome), "IsUnMapped")
            shots = os.environ.get("NIMBREL_E2E_SHOTS")
            if shots:
                os.makedirs(shots, exist_ok=True)
                # Taken once the page has painted (two screenshots alike).
                still_screenshot(d, os.path.join(shots, "overlay.png"), d.geometry(wid))

    def test_the_shake_s_one_request_tells_when_the_overlay_is_on_screen(self):
        with Desktop(PROGRAM, env={"NIMBREL_E2E_SHOW_AT": "600,400"}) as d:
            d.launch()
            d.expect("ready")
            d.expect("mapped overlay IsViewable")
            d.expect("mapped overlay again")
            d.expect("mapped no-such-window")
            [wid] = d.by_role("overlay")
            self.assertEqual(d.geometry(wid), (620, 360, 440, 152))


if __name__ == "__main__":
    unittest.main()
