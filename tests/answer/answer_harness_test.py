#!/usr/bin/env python3
"""The overlay's question (stream_query) end to end through the headless
harness, with the stand-in identity service and one model on loopback per
answer road, each speaking its provider's streamed form.

- The selection of the last shake reaches the model in the first question;
  without a selection the request body is as before.
- A model that sends one piece of text and then an error record inside its
  successful stream fails the question on every road: the command answers the
  error, "ai-error" carries it, no "ai-done" follows and history.json is not
  touched.

Usage: answer_harness_test.py <nimbrel-harness>; run from the repository root.
"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import (Harness, ScriptedModel, peak_rss_kib, sign_in, sse, start_identity_stub,  # noqa: E402
                            stop_identity_stub)

HARNESS = None


def anthropic_event(kind, value):
    return f"event: {kind}\ndata: {json.dumps(value)}\n\n"


def anthropic_piece(text):
    return anthropic_event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": text}})


def ndjson(value):
    return json.dumps(value) + "\n"


# Per road: the provider setting, the endpoint the harness points at the model
# (with the path prefix the road adds to it), how the model streams one piece
# of text, its error record, its end, and the text the user is shown.
ROADS = [
    {"provider": "openai", "endpoint": "openai", "prefix": "",
     "piece": lambda text: sse({"content": text}),
     "error": "data: " + json.dumps({"error": {"message": "The server is overloaded.", "type": "server_error"}}) + "\n\n",
     "end": "data: [DONE]\n\n", "shown": "The server is overloaded."},
    {"provider": "managed", "endpoint": "service_api", "prefix": "/api",
     "piece": lambda text: sse({"content": text}),
     "error": "data: " + json.dumps({"error": {"message": "Upstream gemini-2.5 failed", "code": 502}}) + "\n\n",
     "end": "data: [DONE]\n\n", "shown": "The assistant is unavailable right now. Try again shortly."},
    {"provider": "anthropic", "endpoint": "anthropic", "prefix": "",
     "piece": anthropic_piece,
     "error": anthropic_event("error", {"type": "error",
                                        "error": {"type": "overloaded_error", "message": "Overloaded"}}),
     "end": anthropic_event("message_stop", {"type": "message_stop"}), "shown": "Overloaded"},
    # An "event: error" whose data holds no error object still fails the answer.
    {"provider": "anthropic", "endpoint": "anthropic", "prefix": "",
     "piece": anthropic_piece,
     "error": "event: error\ndata: null\n\n",
     "end": anthropic_event("message_stop", {"type": "message_stop"}), "shown": "The reply was cut off. Try again."},
    {"provider": "anthropic", "endpoint": "anthropic", "prefix": "",
     "piece": anthropic_piece,
     "error": "event: error\ndata: not json\n\n",
     "end": anthropic_event("message_stop", {"type": "message_stop"}), "shown": "not json"},
    {"provider": "ollama", "endpoint": "local_model", "prefix": "",
     "piece": lambda text: ndjson({"model": "m", "message": {"role": "assistant", "content": text}, "done": False}),
     "error": ndjson({"error": "model runner has unexpectedly stopped"}),
     "end": ndjson({"model": "m", "message": {"role": "assistant", "content": ""}, "done": True}),
     "shown": "model runner has unexpectedly stopped"},
]


class AnswerHarnessTest(unittest.TestCase):
    def setUp(self):
        self.stub, self.identity = start_identity_stub()
        self.models = []
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name
        self.history = os.path.join(self.home, ".config", "nimbrel", "history.json")
        self.next_id = 10

    def tearDown(self):
        for model in self.models:
            model.close()
        stop_identity_stub(self.stub)
        self.folder.cleanup()

    def call(self, harness, name, window, args):
        self.next_id += 1
        return harness.call(self.next_id, name, window=window, args=args)

    def use_provider(self, harness, provider):
        config = self.call(harness, "get_config", "settings", {})["ok"]
        config.update({"provider": provider, "openai_api_key": "sk-test", "anthropic_api_key": "sk-ant"})
        self.assertIn("ok", self.call(harness, "save_config_cmd", "settings", {"config": config}))

    def ask(self, harness, prompt, selected=None):
        """stream_query as the overlay sends it; returns the answer line and
        the events that came with it."""
        args = {"prompt": prompt, "model": "m", "conversationHistory": [], "query": prompt,
                "contentType": "text", "contextPreview": (selected or "")[:80]}
        if selected is not None:
            args["selectedText"] = selected
        start = len(harness.seen)
        answer = self.call(harness, "stream_query", "overlay", args)
        events = [(m["event"], m["payload"]) for m in harness.seen[start:]
                  if m.get("event") in ("ai-chunk", "ai-done", "ai-error")]
        return answer, events

    def test_the_selection_reaches_the_model_and_stream_errors_fail_every_road(self):
        plain = ScriptedModel([[sse({"content": "Fine."})], [sse({"content": "Fine."})]])
        self.models.append(plain)
        failing = []
        for road in ROADS:
            model = ScriptedModel([[road["piece"]("Partial "), road["error"], road["piece"]("never shown")]],
                                  end=road["end"])
            self.models.append(model)
            failing.append((road, model))

        lines = [{"endpoint": "identity", "url": self.identity},
                 {"endpoint": "openai", "url": f"http://127.0.0.1:{plain.port}"},
                 {"open_window": {"label": "overlay", "visible": True}},
                 {"open_window": {"label": "welcome", "visible": False}},
                 {"open_window": {"label": "settings", "visible": True}},
                 # The program's signed-in test, as the setup hook installs it.
                 {"setup": {"signed_in": True}}]
        harness = Harness(HARNESS, self.home, lines)
        self.assertTrue(sign_in(harness)["ok"]["signed_in"])
        self.use_provider(harness, "openai")

        # Without and with a selection: only the first question's user text differs.
        answer, events = self.ask(harness, "Summarize the selected text concisely.")
        self.assertEqual(answer, {"id": self.next_id, "ok": None})
        self.assertEqual(events, [("ai-chunk", "Fine."), ("ai-done", None)])
        answer, events = self.ask(harness, "Summarize the selected text concisely.", "Q3 revenue rose 12%.")
        self.assertEqual(answer, {"id": self.next_id, "ok": None})
        without, with_selection = plain.bodies()
        self.assertEqual(with_selection["messages"][-1]["content"],
                         "[SELECTED TEXT]:\nQ3 revenue rose 12%.\n\n" + without["messages"][-1]["content"])
        with_selection["messages"][-1]["content"] = without["messages"][-1]["content"]
        self.assertEqual(with_selection, without)
        self.assertNotIn("SELECTED TEXT", json.dumps(without))

        with open(self.history, "rb") as f:
            stored = f.read()
        self.assertEqual(len(json.loads(stored)), 2)

        # One piece of text, then an error record: the question fails on every road.
        for road, model in failing:
            with self.subTest(road=road["provider"], error=road["error"][:40]):
                harness.send({"endpoint": road["endpoint"], "url": f"http://127.0.0.1:{model.port}{road['prefix']}"})
                self.use_provider(harness, road["provider"])
                answer, events = self.ask(harness, "What is this?")
                self.assertEqual(answer.get("err"), road["shown"], answer)
                self.assertEqual(events, [("ai-chunk", "Partial "), ("ai-error", road["shown"])])
                self.assertEqual(len(model.requests), 1)
                with open(self.history, "rb") as f:
                    self.assertEqual(f.read(), stored)

        lines = harness.finish()
        self.assertEqual([m for m in lines if "error" in m], [])
        # Only the two answers that completed ended with "ai-done".
        self.assertEqual(len([m for m in lines if m.get("event") == "ai-done"]), 2)

    def test_a_line_that_never_ends_stops_the_answer_at_the_limit(self):
        # 256 MiB without a line feed after one piece of text. The program
        # holds at most about the 16 MiB limit of it (twice that while the
        # buffer grows), never the line: the peak stays far below 256 MiB.
        block = "x" * (1 << 20)
        model = ScriptedModel([[sse({"content": "Partial "}), "data: "] + [block] * 256], end="")
        self.models.append(model)
        harness = Harness(HARNESS, self.home, [
            {"endpoint": "identity", "url": self.identity},
            {"endpoint": "openai", "url": f"http://127.0.0.1:{model.port}"},
            {"open_window": {"label": "overlay", "visible": True}},
            {"open_window": {"label": "welcome", "visible": False}},
            {"open_window": {"label": "settings", "visible": True}},
            {"setup": {"signed_in": True}}])
        self.assertTrue(sign_in(harness)["ok"]["signed_in"])
        self.use_provider(harness, "openai")
        stored = open(self.history, "rb").read() if os.path.exists(self.history) else None
        before = peak_rss_kib(harness.process.pid)
        answer, events = self.ask(harness, "What is this?")
        peak = peak_rss_kib(harness.process.pid)
        harness.finish()

        self.assertEqual(answer.get("err"), "The reply held a line longer than 16 MiB, so reading stopped.", answer)
        self.assertEqual(events, [("ai-chunk", "Partial ")])
        self.assertEqual(open(self.history, "rb").read() if os.path.exists(self.history) else None, stored)
        self.assertLess(peak - before, 96 * 1024, f"peak {peak} KiB against {before} KiB before the answer")


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
