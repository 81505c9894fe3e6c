"""The setup hook through the headless harness: the operation log of a first
start, a later start and a signed-out start on one data folder."""
import json
import subprocess
import sys
import tempfile
import os
import unittest

HARNESS = None
SCREEN = {"monitors": [{"x": 0, "y": 0, "width": 1920, "height": 1080,
                        "work_area": {"x": 0, "y": 0, "width": 1920, "height": 1040}}]}
WINDOWS = [{"open_window": {"label": l}} for l in ("overlay", "welcome", "settings")]
MENU = [{"enabled": True, "id": "settings", "text": "Settings\u2026"},
        {"enabled": True, "id": "quit", "text": "Quit Nimbrel"}]
TRAY = {"op": "tray.set", "id": "main", "tooltip": "Nimbrel", "items": MENU}
WELCOME = [{"op": "window.show", "label": "welcome"}, {"op": "window.unminimize", "label": "welcome"},
           {"op": "window.focus", "label": "welcome"}]


def start(config, signed_in):
    lines = [SCREEN, *WINDOWS, {"setup": {"signed_in": signed_in}}, {"wait": "idle"}]
    text = "".join(json.dumps(l) + "\n" for l in lines)
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    result = subprocess.run([HARNESS], input=text.encode(), capture_output=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    out = [json.loads(l) for l in result.stdout.decode().splitlines()]
    # Skip the test's own window creation and the listener's start, which its thread records.
    ops = [o for o in out if "op" in o and o["op"] != "input.listen"]
    return ops[3:], out


class SetupThroughHarness(unittest.TestCase):
    def test_three_starts(self):
        with tempfile.TemporaryDirectory() as config:
            first, out = start(config, True)
            self.assertEqual(first, [TRAY, *WELCOME])
            self.assertIn({"op": "input.listen"}, out)
            later, _ = start(config, True)
            self.assertEqual(later, [
                TRAY,
                {"op": "window.create", "label": "toast", "url": "index.html", "visible": False},
                {"op": "window.move", "label": "toast", "x": 1548, "y": 924},
                {"op": "window.show", "label": "toast"},
            ])
            signed_out, _ = start(config, False)
            self.assertEqual(signed_out, [TRAY, *WELCOME])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
