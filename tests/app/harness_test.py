"""The core through the headless harness: command routing and argument
errors, window events and the harness's own line handling."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HARNESS = None


def run(lines, timeout=60):
    with tempfile.TemporaryDirectory() as config:
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        text = "".join(json.dumps(l) + "\n" if not isinstance(l, str) else l + "\n" for l in lines)
        result = subprocess.run([HARNESS], input=text.encode(), capture_output=True, timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr
    return [json.loads(l) for l in result.stdout.decode().splitlines()]


def answers(out):
    return {o["id"]: o for o in out if "id" in o}


class Harness(unittest.TestCase):
    def test_unknown_commands(self):
        out = run([
            {"invoke": "Show_Settings", "window": "overlay", "id": 1},
            {"invoke": "app_info ", "window": "settings", "id": 2},
            {"invoke": "approve_tool_call ", "window": "overlay", "args": {"callId": "a"}, "id": 3},
        ])
        a = answers(out)
        self.assertEqual(a[1]["err"], "Command Show_Settings not found")
        self.assertEqual(a[2]["err"], "Command app_info  not found")
        self.assertEqual(a[3]["err"], "Command approve_tool_call  not found")
        self.assertEqual([o for o in out if "id" not in o], [])

    def test_argument_errors(self):
        out = run([
            {"invoke": "approve_tool_call", "window": "overlay", "args": {}, "id": 1},
            {"invoke": "approve_tool_call", "window": "overlay", "args": {"callId": 5}, "id": 2},
            {"invoke": "reject_tool_call", "window": "overlay", "args": {"callId": "c", "reason": 7}, "id": 3},
            {"invoke": "reject_tool_call", "window": "overlay", "id": 4},
        ])
        a = answers(out)
        self.assertEqual(a[1]["err"], "invalid args `callId` for command `approve_tool_call`: "
                                      "command approve_tool_call missing required key callId")
        self.assertEqual(a[2]["err"], "invalid args `callId` for command `approve_tool_call`: "
                                      "invalid type: integer `5`, expected a string")
        self.assertEqual(a[3]["err"], "invalid args `reason` for command `reject_tool_call`: "
                                      "invalid type: integer `7`, expected a string")
        self.assertEqual(a[4]["err"], "invalid args `callId` for command `reject_tool_call`: "
                                      "command reject_tool_call missing required key callId")

    def test_answers_for_unknown_call_ids_are_null(self):
        out = run([
            {"invoke": "approve_tool_call", "window": "overlay", "args": {"callId": "nope"}, "id": 1},
            {"invoke": "reject_tool_call", "window": "toast", "args": {"callId": "nope", "reason": None}, "id": 2},
            {"invoke": "reject_tool_call", "window": "", "args": {"callId": "nope", "extra": [1]}, "id": 3},
        ])
        a = answers(out)
        for i in (1, 2, 3):
            self.assertEqual(a[i], {"id": i, "ok": None})

    def test_welcome_close_hides(self):
        out = run([
            {"open_window": {"label": "welcome"}},
            {"open_window": {"label": "settings"}},
            {"close": "welcome"},
            {"close": "settings"},
        ])
        ops = [o for o in out if "op" in o]
        self.assertEqual(ops, [
            {"op": "window.create", "label": "welcome", "url": "index.html", "visible": False},
            {"op": "window.create", "label": "settings", "url": "index.html", "visible": False},
            {"op": "window.hide", "label": "welcome"},
            {"op": "window.destroyed", "label": "settings"},
        ])

    def test_harness_lines(self):
        out = run([
            "not json",
            {"nothing": 1},
            {"endpoint": "service", "url": "https://example.com"},
            {"endpoint": "service", "url": "http://127.0.0.1.example.com"},
            {"endpoint": "service", "url": "http://127.0.0.1:4000"},
            {"advance_ms": 5000},
            {"pointer": {"x": 1, "y": 2}},
            {"wait": "idle"},
            {"invoke": "approve_tool_call", "window": "overlay", "args": {"callId": "x"}, "id": "last"},
        ])
        errors = [o["error"] for o in out if "error" in o]
        self.assertEqual(len(errors), 4)
        self.assertEqual(out[-1], {"id": "last", "ok": None})


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
