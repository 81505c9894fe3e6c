#!/usr/bin/env python3
"""A computer-control run end to end through the headless harness with the
built-in driver: a signed-in user starts a task from the overlay, begins it
from the control bar, the managed model service on loopback asks for one
click on its 0-1000 grid, the engine glides the pointer there and clicks on
the fake desktop, and the model's answer reaches the overlay; the run is
written to the audit log and the history, and the HUD and bar close.

The harness runs on a manual clock; a thread moves it on in small steps so
the run's waits (the pointer glide, the settle pauses, the closing pause)
pass quickly.

Usage: control_harness_test.py <nimbrel-harness>; run from the repository root.
"""

import json
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import Harness, ScriptedModel, sign_in, sse, start_identity_stub, stop_identity_stub  # noqa: E402

HARNESS = None


class ControlHarnessTest(unittest.TestCase):
    def setUp(self):
        self.stub, self.identity = start_identity_stub()
        self.service = None
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name

    def tearDown(self):
        if self.service:
            self.service.close()
        stop_identity_stub(self.stub)
        self.folder.cleanup()

    def test_a_task_runs_with_the_built_in_driver(self):
        click = {"index": 0, "id": "call_1", "type": "function",
                 "function": {"name": "click", "arguments": json.dumps(
                     {"x": 500, "y": 500, "purpose": "Press the middle of the screen"})}}
        self.service = ScriptedModel([[sse({"tool_calls": [click]})], [sse({"content": "Clicked the middle."})]])

        harness = Harness(HARNESS, self.home, [
            {"endpoint": "identity", "url": self.identity},
            {"endpoint": "service_api", "url": f"http://127.0.0.1:{self.service.port}/api"},
            {"monitors": [{"name": "M", "x": 0, "y": 0, "width": 1000, "height": 800, "scale": 1, "primary": True}]},
            {"pointer": {"x": 10, "y": 10}},
            {"open_window": {"label": "overlay", "visible": True, "width": 440, "height": 152}},
            {"open_window": {"label": "welcome", "visible": False}},
        ])
        self.assertTrue(sign_in(harness)["ok"]["signed_in"])

        started = harness.call(1, "control_start", window="overlay",
                               args={"task": {"prompt": "Click the middle", "history": [],
                                              "contentType": "text"}})
        self.assertEqual(started, {"id": 1, "ok": None})
        # A second start while the first runs is refused.
        self.assertEqual(harness.call(2, "control_start", window="overlay",
                                      args={"task": {"prompt": "Again", "history": []}})["err"],
                         "A task is already running.")
        state = harness.call(3, "control_state", window="controlbar")["ok"]
        self.assertEqual(state["phase"], "countdown")
        self.assertEqual(state["instruction"], "Click the middle")
        self.assertEqual(harness.call(4, "control_begin", window="controlbar", args={"all": True}),
                         {"id": 4, "ok": None})

        ticking = threading.Event()

        def tick():
            while not ticking.is_set():
                harness.send({"advance_ms": 25})
                time.sleep(0.005)

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            harness.until(lambda m: m.get("event") == "control-finished", limit=60)
        finally:
            ticking.set()
            ticker.join()
        harness.finish()

        events = [(m["event"], m.get("to"), m["payload"]) for m in harness.seen if "event" in m]
        overlay = [(e, p) for e, _, p in events if e in ("tool-calling", "tool-result", "ai-chunk", "ai-done",
                                                         "ai-error", "control-finished")]
        self.assertEqual([e for e, _ in overlay],
                         ["tool-calling", "tool-result", "ai-chunk", "ai-done", "control-finished"], overlay)
        self.assertEqual(dict(overlay)["ai-chunk"], "Clicked the middle.")
        finals = [p["phase"] for e, to, p in events if e == "control-state" and to == "controlbar"]
        self.assertEqual(finals[-1], "done")

        # The model was asked with the signed-in user's token and saw a screenshot first.
        path, auth, first = self.service.requests[0]
        self.assertEqual(path, "/api/chat/completions")
        self.assertTrue(auth.startswith("Bearer "))
        self.assertIn("image_url", json.dumps(first["messages"]))
        self.assertEqual(len(self.service.requests), 2)

        # The click landed at the middle of the 1000 x 800 monitor.
        ops = [m for m in harness.seen if "op" in m]
        [click_at] = [i for i, m in enumerate(ops) if m["op"] == "button"]
        self.assertEqual(ops[click_at], {"op": "button", "button": "left", "press": "click"})
        moves = [m for m in ops[:click_at] if m["op"] == "pointer.move"]
        self.assertEqual((moves[-1]["x"], moves[-1]["y"]), (500, 400))

        data = os.path.join(self.home, ".config", "nimbrel")
        with open(os.path.join(data, "audit.log")) as f:
            audit = [json.loads(line) for line in f]
        self.assertEqual([a["tool"] for a in audit], ["click"])
        with open(os.path.join(data, "history.json")) as f:
            [entry] = json.load(f)
        self.assertEqual((entry["query"], entry["response"], entry["content_type"]),
                         ("Click the middle", "Clicked the middle.", "text"))
        self.assertEqual([c["tool"] for c in entry["tool_calls"]], ["click"])
        # The overlay came back; the run's windows are gone.
        shown = [m for m in harness.seen if m.get("op") == "window.show" and m.get("label") == "overlay"]
        self.assertTrue(shown)

    def test_a_stop_while_paused_leaves_the_held_action_out_of_the_audit_log_and_not_an_error(self):
        key = {"index": 0, "id": "call_k", "type": "function",
               "function": {"name": "key", "arguments": json.dumps({"keys": "enter", "purpose": "Submit"})}}
        thinking = threading.Event()
        self.service = ScriptedModel([[sse({"tool_calls": [key]})]], gates=[thinking])

        harness = Harness(HARNESS, self.home, [
            {"endpoint": "identity", "url": self.identity},
            {"endpoint": "service_api", "url": f"http://127.0.0.1:{self.service.port}/api"},
            {"monitors": [{"name": "M", "x": 0, "y": 0, "width": 1000, "height": 800, "scale": 1, "primary": True}]},
            {"open_window": {"label": "overlay", "visible": True, "width": 440, "height": 152}},
            {"open_window": {"label": "welcome", "visible": False}},
        ])
        self.assertTrue(sign_in(harness)["ok"]["signed_in"])
        self.assertEqual(harness.call(1, "control_start", window="overlay",
                                      args={"task": {"prompt": "Submit the form", "history": []}}),
                         {"id": 1, "ok": None})
        self.assertEqual(harness.call(2, "control_begin", window="controlbar", args={"all": True}),
                         {"id": 2, "ok": None})

        ticking = threading.Event()

        def tick():
            while not ticking.is_set():
                harness.send({"advance_ms": 25})
                time.sleep(0.005)

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            # The model is thinking: the user pauses, then its Enter arrives
            # and is held; the user stops the run instead of resuming.
            deadline = time.monotonic() + 30
            while not self.service.requests and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(len(self.service.requests), 1)
            harness.call(3, "control_toggle", window="controlbar")
            self.assertEqual(harness.call(4, "control_state", window="controlbar")["ok"]["phase"], "paused")
            thinking.set()
            harness.until(lambda m: m.get("event") == "tool-calling", limit=30)
            harness.call(5, "control_stop", window="controlbar")
            harness.until(lambda m: m.get("event") == "control-finished", limit=60)
        finally:
            thinking.set()
            ticking.set()
            ticker.join()
        harness.finish()

        self.assertFalse([m for m in harness.seen if m.get("op") == "key"], "the held key was pressed")
        data = os.path.join(self.home, ".config", "nimbrel")
        audit_path = os.path.join(data, "audit.log")
        lines = open(audit_path).read().splitlines() if os.path.exists(audit_path) else []
        self.assertEqual(lines, [], "the audit log lists only executed calls")
        with open(os.path.join(data, "history.json")) as f:
            [entry] = json.load(f)
        self.assertEqual([(c["tool"], c["result"]) for c in entry["tool_calls"]],
                         [("key", "not executed: The user stopped the task. Do nothing more; reply with what was done.")])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
