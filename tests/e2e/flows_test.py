"""The heavy flows of the assistant end to end on the real program (the
test-only build), signed in, with the managed model on loopback over https:
a shake over a real window opens the overlay, a typed question gets a
streamed answer that lands in the history; the agent loop reads a file and
types and presses Enter into a `zenity --entry` window once each step is
approved through the page bridge, with the audit log written; and the
overlay's Insert pastes a text into the window underneath."""

import json
import os
import sys
import time
import unittest

from signed_in_program import signed_in_program, sse, tool_call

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
            time.sleep(1)  # the page puts the focus in its question field
            d.run(["xdotool", "type", "--delay", "20", "What is this window?"])
            d.run(["xdotool", "key", "Return"])
            d.wait_until(lambda: s.history() != [], "the history entry: " + s.program_log(), timeout=60)
            os.makedirs(SHOTS, exist_ok=True)
            time.sleep(1)  # the answer's last piece paints
            d.screenshot(os.path.join(SHOTS, "flow-shake-answer.png"))

            [entry] = s.history()
            self.assertEqual((entry["query"], entry["response"]), ("What is this window?", "It is a text entry."))
            [(path, body)] = s.model.requests
            self.assertEqual(path, "/api/chat/completions")
            self.assertTrue(body.get("stream"))
            self.assertIn("What is this window?", json.dumps(body["messages"]))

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
