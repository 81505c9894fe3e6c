"""The heavy flows of the assistant end to end on the real program (the
test-only build), signed in, with the managed model on loopback over https:
a shake over a real window opens the overlay, a typed question gets a
streamed answer that lands in the history; each of three shakes in a row
opens the overlay ready for typing (the first key reaches the question field)
and one Escape hides it; a shake while the overlay is still open hides it
first, so the model's picture shows none of it and the desktop block names
the window underneath; without a compositor the overlay has no black margins; the agent loop reads a file and
types and presses Enter into a `zenity --entry` window once each step is
approved through the page bridge, with the audit log written; and the
overlay's Insert pastes a text into the window underneath."""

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
