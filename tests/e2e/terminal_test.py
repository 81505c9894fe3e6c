"""The assistant with a terminal, end to end on the real program (the
test-only build), signed in, with the managed model on loopback over https
and a real xterm whose program records every byte it receives in raw mode:
Insert pastes through the terminal's own paste (Shift+Insert, from the
primary selection), so the program in the terminal receives exactly the
text's bytes and no control character, and the clipboard and the primary
selection hold what they held before; and a line selected in the xterm with
the pointer reaches the model with the question asked after a shake over
it."""

import os
import shutil
import subprocess
import sys
import unittest

from desktop import require_tool
from pictures import still_screenshot
from signed_in_program import signed_in_program, sse

PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.join(HERE, "raw_recorder.py")
SHOTS = os.environ.get("NIMBREL_E2E_SHOTS") or os.path.join(HERE, "shots")


def received_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def xterm(d, line, title, at=(300, 200)):
    """A focused xterm at `at` whose program printed `line` and records what
    it receives: (window, the file of the bytes)."""
    received = os.path.join(d.home, title.replace(" ", "-") + ".bin")
    d.start(["xterm", "-T", title, "-geometry", f"80x12+{at[0]}+{at[1]}", "-e", sys.executable, RECORDER,
             received, line])
    found = []
    d.wait_until(lambda: found.extend(d.search(["--onlyvisible", "--name", f"^{title}$"])) or found, "the xterm",
                 timeout=30)
    d.wait_until(lambda: os.path.exists(received), "the recorder in raw mode", timeout=30)
    d.wait_until(lambda: (d.geometry(found[0])[2] or 0) > 100, "the xterm at its size")
    d.run(["xdotool", "windowactivate", "--sync", str(found[0])])
    return found[0], received


def selection(d, which):
    return d.run(["xclip", "-o", "-selection", which])


class Terminal(unittest.TestCase):
    def setUp(self):
        require_tool(self, shutil.which("xterm"), "xterm is not installed")

    def test_insert_pastes_into_an_xterm_with_its_own_paste_and_puts_both_selections_back(self):
        with signed_in_program(PROGRAM, [], held=False) as s:
            d = s.d
            wid, received = xterm(d, "ready", "Insert terminal")
            # What the user had: a copied text, and a text selected elsewhere.
            before = {"clipboard": "copied before", "primary": "selected before"}
            for which, text in before.items():
                subprocess.run(["xclip", "-selection", which], input=text, text=True, env=d.env, check=True,
                               timeout=20)
            d.run(["xdotool", "windowactivate", "--sync", str(wid)])

            text = "echo pasted by Nimbrel"
            self.assertEqual(s.driver.invoke("insert_text", {"text": text}), {"ok": None})
            d.wait_until(lambda: received_bytes(received) == text.encode(),
                         f"the text in the terminal (it received {received_bytes(received)!r})", timeout=15)
            # A key typed now reaches the terminal after anything the insert
            # sent (a stray ^V): once it has come, nothing else can.
            d.run(["xdotool", "windowactivate", "--sync", str(wid)])
            d.run(["xdotool", "type", "Z"])
            d.wait_until(lambda: received_bytes(received).endswith(b"Z"),
                         f"the key typed after the insert (it received {received_bytes(received)!r})", timeout=30)
            self.assertEqual(received_bytes(received), text.encode() + b"Z")
            self.assertEqual({which: selection(d, which) for which in before}, before)

    def test_a_line_selected_in_an_xterm_reaches_the_model_with_the_question(self):
        line = "selected words from the terminal"
        with signed_in_program(PROGRAM, [[sse({"content": "Noted."})]], held=False) as s:
            d = s.d
            wid, _ = xterm(d, line, "Selecting terminal")
            x, y, w, h = d.geometry(wid)
            # Three clicks on the first row select its line, as a user
            # selects in xterm; xterm then holds the primary selection.
            d.run(["xdotool", "mousemove", str(x + 30), str(y + 6), "click", "--repeat", "3", "--delay", "80", "1"])
            d.wait_until(lambda: selection(d, "primary").strip() == line,
                         f"the line selected in the xterm (primary: {selection(d, 'primary')!r})")

            overlay = s.overlay_after_shake(x + w // 2, y + h // 2)
            d.run(["xdotool", "windowactivate", "--sync", str(overlay)])
            # Once the overlay holds the keyboard its question field takes every key.
            d.wait_until(lambda: d.run(["xdotool", "getactivewindow"]).strip() == str(overlay),
                         "the overlay with the keyboard", timeout=30)
            os.makedirs(SHOTS, exist_ok=True)
            still_screenshot(d, os.path.join(SHOTS, "terminal-selection-overlay.png"), d.geometry(overlay))
            d.run(["xdotool", "type", "--delay", "20", "What does this say?"])
            d.run(["xdotool", "key", "Return"])

            s.model.wait_for(1, s.program_log)
            [(_, body)] = s.model.requests
            # The texts of the request (its picture left out, for a readable failure).
            sent = "\n".join(m["content"] if isinstance(m["content"], str)
                             else "\n".join(part.get("text", "") for part in m["content"]) for m in body["messages"])
            self.assertIn("What does this say?", sent)
            self.assertIn(line, sent)


if __name__ == "__main__":
    unittest.main()
