"""A start maps the welcome window; its close button hides it (the window
stays, unmapped); a global shortcut shows the same window again. The static
windows exist from the start, hidden, with their flags. A page load that
WebKit leaves unfinished is started again."""

import sys
import time
import unittest

from desktop import Desktop

PROGRAM = sys.argv.pop(1)


class WelcomeWindow(unittest.TestCase):
    def test_close_hides_and_show_brings_back_the_same_window(self):
        with Desktop(PROGRAM, env={"NIMBREL_E2E_SHORTCUT": "Ctrl+Alt+W"}) as d:
            d.launch()
            d.expect("shortcut registered")
            d.expect("ready")
            d.expect("loaded welcome")
            d.wait_until(lambda: d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"]) != [], "welcome mapped")
            [wid] = d.search(["--name", "^Welcome to Nimbrel$"])
            x, y, w, h = d.geometry(wid)
            self.assertEqual((w, h), (820, 540))
            self.assertEqual((x, y), ((1280 - 820) // 2, (800 - 540) // 2))  # centred
            # The other static windows exist, hidden.
            overlay = d.by_role("overlay")
            self.assertEqual(len(overlay), 1)
            self.assertEqual(d.map_state(overlay[0]), "IsUnMapped")
            props = d.run(["xprop", "-id", str(overlay[0]), "_MOTIF_WM_HINTS", "WM_NAME"])
            self.assertIn('"Nimbrel"', props)

            # The close button.
            d.close(wid)
            d.expect("welcome hidden")
            d.wait_until(lambda: d.map_state(wid) == "IsUnMapped", "welcome unmapped")
            self.assertEqual(d.search(["--name", "^Welcome to Nimbrel$"]), [wid])  # still there

            d.run(["xdotool", "key", "ctrl+alt+w"])
            d.expect("shortcut pressed")
            d.wait_until(lambda: d.map_state(wid) == "IsViewable", "welcome shown again")
            self.assertEqual(d.search(["--name", "^Welcome to Nimbrel$"]), [wid])
            self.assertIsNone(d.app.poll())

    def test_a_page_load_left_unfinished_is_started_again(self):
        # WebKit can lose a page's load (its network process replaced while
        # the pages load): the load made no progress, so it is started again
        # and the window gets its page.
        with Desktop(PROGRAM, env={"NIMBREL_E2E_UNANSWERED_FIRST_PAGE": "welcome"}) as d:
            d.launch()
            d.expect("loaded welcome", timeout=90)
            self.assertIn("[shell] the page of window welcome made no progress loading", d.stderr())
            # A page whose load finished is never loaded again. (A healthy
            # page may be started again too on a busy machine, where its load
            # can stand still for seconds; it still loads once.)
            for label in ("main", "overlay", "settings"):
                d.expect(f"loaded {label}", timeout=90)
            time.sleep(6)  # past the first look at every load
            loads = [l for l in d.drain() if l in ("loaded main", "loaded overlay", "loaded settings")]
            self.assertEqual(sorted(loads), ["loaded main", "loaded overlay", "loaded settings"])
            self.assertIsNone(d.app.poll())

    def test_a_taken_shortcut_is_reported_not_fatal(self):
        with Desktop(PROGRAM, env={"NIMBREL_E2E_SHORTCUT": "Alt+F4"}) as d:
            # openbox holds Alt+F4 on the root window.
            d.launch()
            d.expect("ready")
            refused = [l for l in d.seen if l.startswith("shortcut ")]
            self.assertEqual(len(refused), 1)
            self.assertTrue(refused[0].startswith("shortcut refused "), refused)
            self.assertIsNone(d.app.poll())


if __name__ == "__main__":
    unittest.main()
