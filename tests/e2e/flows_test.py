"""The heavy flows of the assistant end to end on the real program (the
test-only build), signed in, with the managed model on loopback over https:
a shake over a real window opens the overlay, a typed question gets a
streamed answer that lands in the history; each of three shakes in a row
opens the overlay ready for typing (the first key reaches the question field)
and one Escape hides it; a shake while the overlay is still open hides it
first, so the model's picture shows none of it and the desktop block names
the window underneath; the welcome and settings windows in front of the
window at a shake are flat grey in the model's picture; the overlay follows a
compositor that stops (no black margins) or starts (the rounded card) while
the program runs; without a compositor the overlay has no black margins; the agent loop reads a file and
types and presses Enter into a `zenity --entry` window once each step is
approved through the page bridge, with the audit log written; and the
overlay's Insert pastes a text into the window underneath."""

import base64
import json
import os
import sys
import unittest

from pictures import black_in_margins, foreign_pixels, frame_of, rgb_pixels, still_screenshot
from signed_in_program import signed_in_program, sse, tool_call
from xtest_shake import shake_taken

PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = os.environ.get("NIMBREL_E2E_SHOTS") or os.path.join(HERE, "shots")

# Keeps every event the core sends to the page, and the answers of commands
# called without waiting for them.
HOOK_EVENTS = """
  window.__e2e_events = [];
  window.__e2e_answers = {};
  const previous = window.__nimbrel_event;
  window.__nimbrel_event = function (name, value) {
    window.__e2e_events.push({ name, value });
    return previous.apply(this, arguments);
  };"""
SEND = """
  const [cmd, args] = arguments;
  window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args }).then(
    (reply) => { window.__e2e_answers[cmd] = { ok: reply }; },
    (error) => { window.__e2e_answers[cmd] = { err: String(error && error.message || error) }; });
  return null;"""


def events(driver, name):
    return [e["value"] for e in driver.script("return window.__e2e_events") if e["name"] == name]


def shown_overlay(d):
    """The overlay window while it is on screen, else None."""
    for wid in d.by_role("overlay"):
        if d.map_state(wid) == "IsViewable":
            return wid
    return None


def overlay_with_keyboard(d):
    """Waits until the overlay is on screen and the window manager has given
    it the keyboard (no activation by the test: the show must take it)."""
    found = []

    def ready():
        wid = shown_overlay(d)
        if wid is None:
            return False
        found[:] = [wid]
        return d.run(["xdotool", "getactivewindow"]).strip() == str(wid)

    try:
        d.wait_until(ready, "the overlay shown with the keyboard", timeout=15)
    except AssertionError as e:
        states = [(wid, d.map_state(wid)) for wid in d.by_role("overlay")]
        active = d.run(["xdotool", "getactivewindow"]).strip()
        raise AssertionError(f"{e}: overlay windows {states}, active window {active}; "
                             f"the program's error output ends: {d.stderr()[-2000:]}") from None
    return found[0]


def question_text(body):
    """The text of the last user message of a chat request."""
    content = [m for m in body["messages"] if m.get("role") == "user"][-1]["content"]
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if part.get("type") == "text")
    return content


def request_images(body):
    """The pictures of one chat request, in order, as JPEG bytes."""
    found = []
    for message in body["messages"]:
        content = message.get("content")
        for part in content if isinstance(content, list) else []:
            if part.get("type") == "image_url":
                found.append(base64.b64decode(part["image_url"]["url"].split(",", 1)[1]))
    return found


class Flows(unittest.TestCase):
    def test_a_shake_over_a_window_opens_the_overlay_and_the_answer_streams_into_the_history(self):
        replies = [[sse({"content": "It is a "}), sse({"content": "text entry."})]]
        with signed_in_program(PROGRAM, replies, held=False) as s:
            d = s.d
            _, target = s.zenity_entry("Shake target", (480, 330))
            x, y, w, h = d.geometry(target)
            cx, cy = x + w // 2, y + h // 2

            overlay = s.overlay_after_shake(cx, cy)
            ox, oy, _, _ = d.geometry(overlay)
            self.assertLess(abs(ox - (cx + 20)) + abs(oy - (cy - 40)), 400, "the overlay stands beside the pointer")

            # The question typed into the overlay, sent with Enter.
            d.run(["xdotool", "windowactivate", "--sync", str(overlay)])
            # Once the overlay holds the keyboard its question field takes
            # every key (as the test below shows, typing at once).
            overlay_with_keyboard(d)
            d.run(["xdotool", "type", "--delay", "20", "What is this window?"])
            d.run(["xdotool", "key", "Return"])
            d.wait_until(lambda: s.history() != [], "the history entry: " + s.program_log(), timeout=60)
            os.makedirs(SHOTS, exist_ok=True)
            # For a person: the answer's last piece on the page.
            still_screenshot(d, os.path.join(SHOTS, "flow-shake-answer.png"), d.geometry(overlay))

            [entry] = s.history()
            self.assertEqual((entry["query"], entry["response"]), ("What is this window?", "It is a text entry."))
            [(path, body)] = s.model.requests
            self.assertEqual(path, "/api/chat/completions")
            self.assertTrue(body.get("stream"))
            self.assertIn("What is this window?", json.dumps(body["messages"]))

    def test_every_shake_takes_the_first_key_and_one_escape_hides_the_overlay(self):
        replies = [[sse({"content": f"Answer {i}."})] for i in range(3)]
        with signed_in_program(PROGRAM, replies, held=False) as s:
            d = s.d
            _, target = s.zenity_entry("Typing target", (480, 330))
            x, y, w, h = d.geometry(target)
            for round in range(3):
                shake_taken(d, x + w // 2, y + h // 2)
                overlay = overlay_with_keyboard(d)
                # Typed at once: every key reaches the question field.
                d.run(["xdotool", "type", "--delay", "20", "abc"])
                d.run(["xdotool", "key", "Return"])
                s.model.wait_for(round + 1, s.program_log)
                self.assertRegex(question_text(s.model.requests[round][1]), r"^abc(\n|$)", f"round {round + 1}")
                # The answer has streamed in once it is in the history.
                d.wait_until(lambda: len(s.history()) >= round + 1, f"the answer of round {round + 1}", timeout=60)
                # One Escape hides it.
                d.run(["xdotool", "key", "Escape"])
                d.wait_until(lambda: d.map_state(overlay) != "IsViewable",
                             f"the overlay hidden by one Escape in round {round + 1}", timeout=5)

    def test_a_shake_over_the_open_overlay_sees_and_names_the_window_underneath(self):
        with signed_in_program(PROGRAM, [[sse({"content": "A text entry."})]], held=False) as s:
            d = s.d
            _, target = s.zenity_entry("Shake target", (200, 330))
            x, y, w, h = d.geometry(target)
            os.makedirs(SHOTS, exist_ok=True)
            # The desktop's colour as the screen shows it.
            before = os.path.join(d.home, "before.png")
            d.screenshot(before)
            width, _, raw = rgb_pixels(d, before)
            desk = tuple(raw[(5 * width + 5) * 3:(5 * width + 5) * 3 + 3])

            # Near the window's right edge, so that the overlay stands mostly
            # over the bare desktop.
            point = (x + w - 30, y + h // 2)
            shake_taken(d, *point)
            overlay = overlay_with_keyboard(d)
            # Without a compositor the overlay shows no black band or corners
            # once its page has painted.
            shot = os.path.join(SHOTS, "overlay-no-compositor.png")
            ox, oy, ow, oh = d.geometry(overlay)

            def painted():
                d.screenshot(shot)
                return (foreign_pixels(d, shot, desk, [], (ox, oy, ow, oh)) > ow * oh // 2
                        and black_in_margins(d, shot, (ox, oy, ow, oh), 16) == [])

            d.wait_until(painted, "the overlay painted, filling its window", timeout=60)
            self.assertGreater(foreign_pixels(d, shot, desk, [], (ox, oy, ow, oh)), ow * oh // 2,
                               "the overlay is on the screen")
            self.assertEqual(black_in_margins(d, shot, (ox, oy, ow, oh), 16)[:10], [], shot)

            # A second shake while the overlay is open, with the keyboard.
            shake_taken(d, *point)
            overlay = overlay_with_keyboard(d)
            # The page's answer to the loss of focus that the shake's hide
            # made can come after the new show (a busy machine): it leaves the
            # overlay shown.
            s.driver.use_window("overlay")
            self.assertEqual(s.driver.invoke("hide_overlay", {"focusLost": True}), {"ok": None})
            self.assertEqual(d.map_state(overlay), "IsViewable")
            # A loss of focus after the show hides it, and a shake shows it again.
            d.run(["xdotool", "windowactivate", "--sync", str(target)])
            d.wait_until(lambda: d.map_state(overlay) != "IsViewable", "the overlay hidden by a loss of focus",
                         timeout=15)
            shake_taken(d, *point)
            overlay_with_keyboard(d)
            d.run(["xdotool", "type", "--delay", "20", "What is this window?"])
            d.run(["xdotool", "key", "Return"])
            s.model.wait_for(1, s.program_log)
            body = s.model.requests[0][1]
            # The desktop block names the window underneath, not the overlay.
            block = question_text(body).split("[DESKTOP when I summoned you]", 1)[-1]
            self.assertIn("Active window: Shake target\n", block)
            self.assertNotIn("Nimbrel", block)
            # The picture is of the desktop and the window, with no pixel of the overlay.
            [image] = s.model.images()
            path = os.path.join(SHOTS, "overlay-second-shake-model-view.jpg")
            with open(path, "wb") as f:
                f.write(image)
            self.assertEqual(foreign_pixels(d, path, desk, [frame_of(d, target)]), 0, f"overlay pixels in {path}")

    def test_the_welcome_and_settings_windows_in_front_stay_out_of_the_models_picture(self):
        replies = [[sse({"content": "A text entry."})] for _ in range(2)]
        with signed_in_program(PROGRAM, replies, held=False, keep_welcome=True) as s:
            d = s.d
            os.makedirs(SHOTS, exist_ok=True)
            welcome = []
            d.wait_until(lambda: welcome.extend(d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"]))
                         or welcome, "the welcome window", timeout=30)
            _, target = s.zenity_entry("Under our windows", (380, 250))
            before = os.path.join(d.home, "before.png")
            d.screenshot(before)
            width, _, raw = rgb_pixels(d, before)
            desk = tuple(raw[(5 * width + 5) * 3:(5 * width + 5) * 3 + 3])

            def welcome_in_front():
                d.run(["xdotool", "windowactivate", "--sync", str(welcome[0])])
                return welcome[0]

            def settings_in_front():
                self.assertEqual(s.driver.invoke("show_settings"), {"ok": None})
                found = []
                d.wait_until(lambda: found.extend(w for w in d.by_role("settings")
                                                  if d.map_state(w) == "IsViewable") or found,
                             "the settings window", timeout=30)
                d.wait_until(lambda: d.run(["xdotool", "getactivewindow"]).strip() == str(found[0]),
                             "the settings window in front", timeout=15)
                return found[0]

            ours = []
            for round, (name, bring) in enumerate([("welcome", welcome_in_front), ("settings", settings_in_front)]):
                ours.append(bring())
                user_view = os.path.join(SHOTS, f"own-window-{name}-user-view.png")
                x, y, w, h = frame_of(d, ours[-1], margin=-4)

                def painted():
                    d.screenshot(user_view)
                    return foreign_pixels(d, user_view, (128, 128, 128), [], (x, y, w, h)) > w * h // 4

                # The user sees the window, its page painted, over the zenity window.
                d.wait_until(painted, f"the {name} window on the user's screen", timeout=60)

                shake_taken(d, 120, 700)
                overlay_with_keyboard(d)
                if round > 0:
                    # A new chat, so that the question carries the new shake's context.
                    s.driver.use_window("overlay")
                    s.driver.script("document.querySelector('[aria-label=\"New chat\"]').click(); return null")
                d.run(["xdotool", "type", "--delay", "20", "What is this window?"])
                d.run(["xdotool", "key", "Return"])
                s.model.wait_for(round + 1, s.program_log)
                body = s.model.requests[round][1]
                block = question_text(body).split("[DESKTOP when I summoned you]", 1)[-1]
                self.assertIn("Active window: Under our windows\n", block)
                image = request_images(body)[-1]
                path = os.path.join(SHOTS, f"own-window-{name}-model-view.jpg")
                with open(path, "wb") as f:
                    f.write(image)
                # Where our windows stand the picture is flat grey; elsewhere
                # only the desktop and the zenity window show.
                for wid in ours:
                    self.assertEqual(foreign_pixels(d, path, (128, 128, 128), [], frame_of(d, wid, margin=-4)), 0,
                                     f"pixels of our window {wid} in {path}")
                self.assertEqual(foreign_pixels(d, path, desk, [frame_of(d, target)] + [frame_of(d, wid) for wid in ours]),
                                 0, f"other pixels of ours in {path}")
                d.run(["xdotool", "key", "Escape"])
                d.wait_until(lambda: shown_overlay(d) is None, "the overlay hidden", timeout=10)

    def test_the_overlay_follows_a_compositor_that_stops_or_starts_while_the_program_runs(self):
        os.makedirs(SHOTS, exist_ok=True)
        for started_with in (True, False):
            tag = "stopped" if started_with else "started"
            with signed_in_program(PROGRAM, [], composited=started_with, held=False) as s:
                d = s.d
                if started_with:
                    for p in [p for p in d.procs if p.args == ["xcompmgr"]]:
                        d._end(p)
                    d.wait_until(lambda: d.search(["--name", "^xcompmgr$"]) == [], "xcompmgr gone", timeout=20)
                else:
                    d.start(["xcompmgr"])
                    d.wait_until(lambda: d.search(["--name", "^xcompmgr$"]) != [], "xcompmgr", timeout=20)
                # The screen repaints as the compositor comes or goes.
                before = os.path.join(d.home, "before.png")
                still_screenshot(d, before, (0, 0, 64, 64))
                width, _, raw = rgb_pixels(d, before)
                desk = tuple(raw[(5 * width + 5) * 3:(5 * width + 5) * 3 + 3])

                # Over the bare desktop, so that the overlay stands over it.
                shake_taken(d, 300, 450)
                overlay = overlay_with_keyboard(d)
                shot = os.path.join(SHOTS, f"overlay-compositor-{tag}.png")
                ox, oy, ow, oh = d.geometry(overlay)
                # The page paints (on a busy machine the window can stand
                # empty for a while, and still, before its first paint: clear,
                # or black without a compositor).
                d.wait_until(lambda: still_screenshot(d, shot, (ox, oy, ow, oh)) is None and
                             foreign_pixels(d, shot, desk, [], (ox, oy, ow, oh)) > ow * oh // 2 and
                             len(black_in_margins(d, shot, (ox, oy, ow, oh), max(ow, oh))) < ow * oh // 2,
                             f"the overlay painted: {shot}", timeout=30)
                self.assertGreater(foreign_pixels(d, shot, desk, [], (ox, oy, ow, oh)), ow * oh // 2,
                                   f"the overlay is on the screen: {shot}")
                if started_with:
                    # No compositor now: the card fills the window, no black margins.
                    self.assertEqual(black_in_margins(d, shot, (ox, oy, ow, oh), 16)[:10], [], shot)
                else:
                    # A compositor now: the rounded card floats, the desktop
                    # shows at the window's corners (on a busy machine the
                    # window may first be painted before the program has
                    # followed the compositor).
                    corners = ((ox, oy), (ox + ow - 3, oy), (ox, oy + oh - 3), (ox + ow - 3, oy + oh - 3))
                    d.wait_until(lambda: still_screenshot(d, shot, (ox, oy, ow, oh)) is None and
                                 all(foreign_pixels(d, shot, desk, [], (cx, cy, 3, 3)) == 0 for cx, cy in corners),
                                 f"the desktop at the overlay's corners: {shot}", timeout=30)
                    for cx, cy in corners:
                        self.assertEqual(foreign_pixels(d, shot, desk, [], (cx, cy, 3, 3)), 0,
                                         f"the corner at {cx},{cy} in {shot}")

    def test_the_agent_loop_reads_a_file_and_types_into_a_window_after_approvals(self):
        typed = "typed by the agent"
        replies = [
            None,  # read_file, once the note is in the user's home folder
            [sse({"tool_calls": [tool_call(0, "type_text", {"text": typed})]})],
            [sse({"tool_calls": [tool_call(0, "press_key", {"key": "enter"})]})],
            [sse({"content": "Typed the note's words."})],
        ]
        with signed_in_program(PROGRAM, replies, held=False) as s:
            d, driver = s.d, s.driver
            note = os.path.join(d.home, "note.txt")
            with open(note, "w") as f:
                f.write("the words to type\n")
            replies[0] = [sse({"tool_calls": [tool_call(0, "read_file", {"path": note})]})]
            entry, _ = s.zenity_entry("Agent target", (480, 330))

            driver.script(HOOK_EVENTS)
            driver.script(SEND, "agent_query", {"prompt": "Type the note into the window"})
            # Each keyboard step waits for the user's approval.
            for tool in ("type_text", "press_key"):
                try:
                    d.wait_until(lambda: any(q["tool"] == tool for q in events(driver, "approval-required")),
                                 f"the approval question of {tool}", timeout=60)
                except AssertionError as e:
                    seen = json.dumps(driver.script("return window.__e2e_events"))[-2500:]
                    raise AssertionError(f"{e}; the page heard {seen}; the model was asked "
                                         f"{len(s.model.requests)} times") from None
                [question] = [q for q in events(driver, "approval-required") if q["tool"] == tool]
                self.assertEqual(driver.invoke("approve_tool_call", {"callId": question["call_id"]}), {"ok": None})
            out, _ = entry.communicate(timeout=60)
            self.assertEqual(out.strip(), typed)

            d.wait_until(lambda: s.history() != [], "the history entry: " + s.program_log(), timeout=60)
            # The file's text reached the model with the read_file result.
            self.assertIn("the words to type", json.dumps(s.model.requests[1][1]["messages"]))
            audit = s.audit()
            self.assertEqual([(a["tool"], a["approved_by"]) for a in audit],
                             [("read_file", "auto"), ("type_text", "user"), ("press_key", "user")], audit)
            self.assertEqual(audit[1]["args"], {"text": typed})
            # Reading the file asked nobody.
            self.assertEqual([q["tool"] for q in events(driver, "approval-required")], ["type_text", "press_key"])

    def test_insert_pastes_the_text_into_the_window_underneath(self):
        with signed_in_program(PROGRAM, [], held=False) as s:
            entry, _ = s.zenity_entry("Insert target", (480, 330))
            self.assertEqual(s.driver.invoke("insert_text", {"text": "pasted by Nimbrel"}), {"ok": None})
            s.d.run(["xdotool", "key", "Return"])
            out, _ = entry.communicate(timeout=30)
            self.assertEqual(out.strip(), "pasted by Nimbrel")


if __name__ == "__main__":
    unittest.main()
