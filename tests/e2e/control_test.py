"""Computer control end to end on the real program (the test-only build that
takes the identity and model addresses from the environment) under Xvfb with
openbox: a signed-in user's task is started through the page bridge
(WebKitWebDriver) and begun with the play hotkey, the built-in driver asks a model on loopback over
https (a throw-away CA), and the model moves the pointer and types into a
real `zenity --entry` window. The pause hotkey holds the next action (which
is then recorded in the history as not executed, and left out of the audit
log of executed calls), the play hotkey resumes, the stop hotkey ends the
run; the audit log and the history hold the run.

Run twice: with xcompmgr (the HUD and the bar show) and without a compositor
(only the bar shows, filling its window: no black band or corners around
it; the HUD is held back, comes up when xcompmgr starts during the run and
goes again when it stops). Either way no pixel of the HUD or the bar is in the pictures the model
received. The model's and the user's views are kept in
NIMBREL_E2E_SHOTS."""

import json
import os
import sys
import time
import unittest

from pictures import black_in_margins, foreign_pixels, frame_of, rgb_pixels
from signed_in_program import signed_in_program, sse, tool_call

PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = os.environ.get("NIMBREL_E2E_SHOTS") or os.path.join(HERE, "shots")

SCREEN = (1280, 800)
ZENITY_AT = (700, 420)
POINTER_TO = (320, 700)  # grid (250, 875) on the 1280 x 800 screenshot
TYPED = "hello from e2e"


class ControlRun(unittest.TestCase):
    def test_with_a_compositor_the_hud_shows_and_stays_out_of_the_models_view(self):
        self.run_task(composited=True)

    def test_without_a_compositor_only_the_bar_shows_and_stays_out_of_the_models_view(self):
        self.run_task(composited=False)

    def run_task(self, composited):
        tag = "composited" if composited else "plain"
        os.makedirs(SHOTS, exist_ok=True)
        grid = [round(POINTER_TO[0] * 1000 / SCREEN[0]), round(POINTER_TO[1] * 1000 / SCREEN[1])]
        replies = [
            # After the first look: the pointer to an empty spot, then the text.
            [sse({"tool_calls": [tool_call(0, "move", {"x": grid[0], "y": grid[1], "purpose": "Aim"}),
                                 tool_call(1, "type", {"text": TYPED, "purpose": "Type"})]})],
            # Held while the user pauses: Enter, which the pause keeps from happening.
            [sse({"tool_calls": [tool_call(0, "key", {"keys": "enter", "purpose": "Submit"})]})],
            # After the resume: Enter again.
            [sse({"tool_calls": [tool_call(0, "key", {"keys": "enter", "purpose": "Submit"})]})],
            # Held until the user stops the run.
            [sse({"content": "Typed it."})],
        ]
        with signed_in_program(PROGRAM, replies, f"{SCREEN[0]}x{SCREEN[1]}", composited) as s:
            d, driver, model = s.d, s.driver, s.model
            # The target: a zenity entry where it covers nothing of ours.
            entry, zenity = s.zenity_entry("E2E entry", ZENITY_AT)
            zenity_frame = frame_of(d, zenity)
            # The desktop's colour as the screen shows it (a compositor paints
            # its own background).
            before = os.path.join(d.home, "before.png")
            d.screenshot(before)
            width, _, raw = rgb_pixels(d, before)
            desk = tuple(raw[(5 * width + 5) * 3:(5 * width + 5) * 3 + 3])

            self.assertEqual(driver.invoke("control_start", {"task": {
                "prompt": "Type the greeting", "history": [], "contentType": "text"}}), {"ok": None})
            state = driver.invoke("control_state")["ok"]
            self.assertEqual(state["phase"], "countdown")
            play, stop = state["keys"]["play"], state["keys"]["stop"]
            self.assertTrue(play and stop, state["keys"])
            bars = d.by_role("controlbar")
            self.assertEqual(len(bars), 1)
            bar = bars[0]
            huds = d.by_role("hud")
            if composited:
                self.assertEqual(len(huds), 1)
                self.assertEqual(d.map_state(huds[0]), "IsViewable")
            else:
                # Built, but held back: it would black out the whole screen.
                self.assertEqual(len(huds), 1)
                self.assertNotEqual(d.map_state(huds[0]), "IsViewable", "no HUD without a compositor")
            d.wait_until(lambda: d.geometry(bar)[2:] == (580, 300), "the tall bar in the countdown")
            # The play hotkey begins the run.
            d.run(["xdotool", "key", "--clearmodifiers", play.lower()])

            # The working step: the model is thinking about the next turn.
            model.gates[0].set()
            model.wait_for(2, s.program_log)
            self.assertEqual(tuple(int(v) for v in d.run(["xdotool", "getmouselocation", "--shell"])
                                   .replace("=", " ").split()[1:4:2]), POINTER_TO)
            d.wait_until(lambda: d.geometry(bar)[2:] == (580, 122), "the working bar, 122 px tall")
            x, y, w, h = d.geometry(bar)
            print(f"[{tag}] xwininfo of the control bar in the working step: {w}x{h}+{x}+{y}", file=sys.stderr)
            self.assertEqual((x, y, w, h), ((SCREEN[0] - 580) // 2, 14, 580, 122))
            user_view = os.path.join(SHOTS, f"control-user-view-{tag}.png")

            def bar_drawn():
                # The user sees the bar (and so the check below can see it
                # too); without a compositor, no black band or corners around
                # it: it fills its window once its page has painted.
                d.screenshot(user_view)
                if foreign_pixels(d, user_view, desk, [], (x, y, w, h)) <= w * h // 4:
                    return False
                return composited or black_in_margins(d, user_view, (x, y, w, h), 16) == []

            d.wait_until(bar_drawn, "the bar drawn on the user's screen, filling its window", timeout=60)
            self.assertGreater(foreign_pixels(d, user_view, desk, [], (x, y, w, h)), w * h // 4,
                               "the bar is on the user's screen")
            if not composited:
                self.assertEqual(black_in_margins(d, user_view, (x, y, w, h), 16)[:10], [], user_view)
                # A compositor that starts during the run brings the HUD up;
                # once it stops, the HUD is held back again.
                d.start(["xcompmgr"])
                d.wait_until(lambda: d.map_state(huds[0]) == "IsViewable", "the HUD under a late compositor", timeout=20)
                for p in [p for p in d.procs if p.args == ["xcompmgr"]]:
                    d._end(p)
                d.wait_until(lambda: d.map_state(huds[0]) != "IsViewable", "the HUD held back again", timeout=20)

            # Pause with the hotkey, then let the held reply come: nothing is done.
            d.run(["xdotool", "key", "--clearmodifiers", play.lower()])
            d.wait_until(lambda: driver.invoke("control_state")["ok"]["phase"] == "paused", "the pause")
            model.gates[1].set()
            time.sleep(1)  # the engine holds the key press while paused
            self.assertIsNone(entry.poll(), "the paused Enter reached the window")
            d.run(["xdotool", "key", "--clearmodifiers", play.lower()])
            d.wait_until(lambda: driver.invoke("control_state")["ok"]["phase"] == "running", "the resume")
            model.wait_for(3, s.program_log)
            third = json.dumps(model.requests[2][1]["messages"])
            self.assertIn("The user paused, so nothing was done.", third)

            # Enter after the resume: the window takes the typed text.
            model.gates[2].set()
            out, _ = entry.communicate(timeout=60)
            self.assertEqual(out.strip(), TYPED)

            # Stop with the hotkey while the model is asked again.
            model.wait_for(4, s.program_log)
            d.run(["xdotool", "key", "--clearmodifiers", stop.lower()])
            model.gates[3].set()
            d.wait_until(lambda: s.history() != [], "the history entry", timeout=30)
            d.wait_until(lambda: d.by_role("controlbar") == [], "the bar closed", timeout=30)

            # What the model saw: the desktop and the zenity window, none of ours.
            images = model.images()
            self.assertGreaterEqual(len(images), 3)
            for i, image in enumerate(images):
                path = os.path.join(SHOTS, f"control-model-view-{tag}-{i}.jpg")
                with open(path, "wb") as f:
                    f.write(image)
                self.assertEqual(foreign_pixels(d, path, desk, [zenity_frame]), 0, f"our pixels in {path}")

            # The audit log lists the executed calls; the history keeps the
            # held one too, as not executed.
            audit = s.audit()
            self.assertEqual([(a["tool"], a["result"]) for a in audit], [("move", "ok"), ("type", "ok"), ("key", "ok")])
            self.assertTrue(all(a["approved_by"] == "play" for a in audit))
            self.assertEqual(audit[1]["args"]["text"], TYPED)
            [run] = s.history()
            self.assertEqual(run["query"], "Type the greeting")
            self.assertEqual([(c["tool"], c["result"]) for c in run["tool_calls"]],
                             [("move", "ok"), ("type", "ok"),
                              ("key", "not executed: The user paused, so nothing was done. "
                                      "The screen may have changed; here it is now."),
                              ("key", "ok")])


if __name__ == "__main__":
    unittest.main()
