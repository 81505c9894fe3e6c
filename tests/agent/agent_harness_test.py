#!/usr/bin/env python3
"""The agent run end to end through the headless harness: a signed-in user
asks the overlay's question, a model on loopback (OpenAI's streamed form)
calls read_file on a real file, the safety policy lets it through, the tool
runs, the model answers; the events, the audit log line and the history
entry come out as the interface and the user see them.

Usage: agent_harness_test.py <nimbrel-harness>; run from the repository root.
"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import Harness, ScriptedModel, sign_in, sse, start_identity_stub, stop_identity_stub  # noqa: E402

HARNESS = None


class AgentHarnessTest(unittest.TestCase):
    def setUp(self):
        self.stub, self.identity = start_identity_stub()
        self.model = None
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name

    def tearDown(self):
        if self.model:
            self.model.close()
        stop_identity_stub(self.stub)
        self.folder.cleanup()

    def test_a_question_runs_a_tool_and_ends_with_an_answer(self):
        notes = os.path.join(self.home, "work", "notes.txt")
        os.makedirs(os.path.dirname(notes))
        with open(notes, "w") as f:
            f.write("buy milk\n")
        data = os.path.join(self.home, ".config", "nimbrel")
        call = {"index": 0, "id": "call_1",
                "function": {"name": "read_file", "arguments": json.dumps({"path": notes})}}
        self.model = ScriptedModel([[sse({"tool_calls": [call]}), sse({}, "tool_calls")],
                                    [sse({"content": "Your notes say: "}), sse({"content": "buy milk."})]])

        harness = Harness(HARNESS, self.home, [
            {"endpoint": "identity", "url": self.identity},
            {"endpoint": "openai", "url": f"http://127.0.0.1:{self.model.port}"},
            {"open_window": {"label": "overlay", "visible": True}},
            {"open_window": {"label": "welcome", "visible": False}},
            {"open_window": {"label": "settings", "visible": True}},
        ])
        self.assertTrue(sign_in(harness)["ok"]["signed_in"])
        config = harness.call(2, "get_config", window="settings")["ok"]
        config.update({"provider": "openai", "openai_api_key": "sk-test", "default_model": "gpt-test",
                       "read_allowed_roots": [os.path.join(self.home, "work")]})
        self.assertIn("ok", harness.call(3, "save_config_cmd", window="settings", args={"config": config}))
        answer = harness.call(1, "agent_query", window="overlay",
                              args={"prompt": "What do my notes say? [END SPEECH]", "selectedText": None,
                                    "contentType": "text"})
        self.assertEqual(answer, {"id": 1, "ok": None})
        harness.until(lambda m: m.get("event") == "ai-done", limit=30)
        lines = harness.finish()

        events = [(m["event"], m["payload"]) for m in harness.seen if "event" in m]
        errors = [p for n, p in events if n == "ai-error"]
        self.assertEqual(errors, [])
        names = [name for name, _ in events if name not in ("account-changed", "config-updated")]
        self.assertEqual(names, ["agent-status", "tool-calling", "tool-result", "ai-chunk", "ai-chunk", "ai-done"])
        payload = dict(events)
        self.assertEqual(payload["agent-status"], {"mode": "agent", "model": "gpt-test"})
        self.assertEqual(payload["tool-calling"]["name"], "read_file")
        self.assertEqual(payload["tool-calling"]["risk"], "safe")
        result = payload["tool-result"]
        self.assertTrue(result["success"], result)
        self.assertEqual(result["call_id"], payload["tool-calling"]["call_id"])
        self.assertIn("buy milk", json.dumps(result["result"]))

        # The model saw the file's contents after its call.
        bodies = self.model.bodies()
        self.assertEqual(len(bodies), 2)
        self.assertEqual(bodies[0]["tool_choice"], "required")
        tool_message = bodies[1]["messages"][-1]
        self.assertEqual(tool_message["role"], "tool")
        self.assertEqual(tool_message["tool_call_id"], "call_1")
        self.assertIn("buy milk", tool_message["content"])

        with open(os.path.join(data, "audit.log")) as f:
            [audit] = [json.loads(line) for line in f]
        self.assertEqual(list(audit), ["approved_by", "args", "duration_ms", "result", "tool", "ts"])
        self.assertEqual((audit["tool"], audit["result"], audit["approved_by"]), ("read_file", "ok", "auto"))
        with open(os.path.join(data, "history.json")) as f:
            [entry] = json.load(f)
        self.assertEqual(entry["query"], "What do my notes say? [END SPEECH]")
        self.assertEqual(entry["response"], "Your notes say: buy milk.")
        self.assertEqual(entry["content_type"], "text")
        self.assertEqual([c["tool"] for c in entry["tool_calls"]], ["read_file"])
        self.assertNotIn("error", [m for m in lines if "error" in m])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
