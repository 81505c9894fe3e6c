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
- The README's provider steps (scripts/provider) make that provider answer.
- With `history_max_entries` far beyond what fits, answers into a history
  just under its read bound keep the file under the bound (the oldest entries
  go), so it still lists, and an earlier history.json.bad is left alone.
- One answer past the whole history's bound keeps the entries before it: the
  new entry is stored with its answer cut and noted, with one log line.

Usage: answer_harness_test.py <nimbrel-harness>; run from the repository root.
"""

import json
import os
import subprocess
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


# The size past which history.json does not read, and which the program's own
# writes keep to.
HISTORY_LIMIT = 64 * 1024 * 1024


def history_text(entries):
    """history.json as the program writes it (pretty, two spaces)."""
    return json.dumps(entries, indent=2, ensure_ascii=False).encode()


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

    def signed_in_harness(self, model, stderr=None):
        """A harness signed in, its OpenAI road on `model`."""
        harness = Harness(HARNESS, self.home, [
            {"endpoint": "identity", "url": self.identity},
            {"endpoint": "openai", "url": f"http://127.0.0.1:{model.port}"},
            {"open_window": {"label": "overlay", "visible": True}},
            {"open_window": {"label": "welcome", "visible": False}},
            {"open_window": {"label": "settings", "visible": True}},
            {"setup": {"signed_in": True}}], stderr=stderr)
        self.assertTrue(sign_in(harness)["ok"]["signed_in"])
        return harness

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

    # 64 MiB of history read and written four times takes minutes in the debug
    # build under AddressSanitizer; the bound's rules run under the sanitizers
    # in the history unit tests.
    @unittest.skipIf(os.environ.get("NIMBREL_SANITIZED") == "1", "64 MiB of history in the sanitizer build")
    def test_answers_keep_a_full_history_within_its_read_bound(self):
        entries = [{"id": f"old{i}", "timestamp": "2025-03-01T09:15:30+00:00", "content_type": "text",
                    "context_preview": "", "query": f"question {i}", "response": "r" * (1 << 20), "tool_calls": []}
                   for i in range(63)]
        entries[-1]["response"] += "r" * (HISTORY_LIMIT - 150 - len(history_text(entries)))
        os.makedirs(os.path.dirname(self.history), 0o700)
        with open(self.history, "wb") as f:
            f.write(history_text(entries))
        self.assertEqual(os.path.getsize(self.history), HISTORY_LIMIT - 150)
        earlier_bad = self.history + ".bad"
        with open(earlier_bad, "wb") as f:
            f.write(b"an earlier history that did not read")

        model = ScriptedModel([[sse({"content": "First."})], [sse({"content": "Second."})]])
        self.models.append(model)
        harness = self.signed_in_harness(model)
        config = self.call(harness, "get_config", "settings", {})["ok"]
        config.update({"provider": "openai", "openai_api_key": "sk-test", "history_max_entries": 100000})
        self.assertIn("ok", self.call(harness, "save_config_cmd", "settings", {"config": config}))

        # The first answer has to push the oldest entry out; the second fits.
        previous = []
        for prompt, count in (("First question?", len(entries)), ("Second question?", len(entries) + 1)):
            with self.subTest(prompt=prompt):
                answer, _ = self.ask(harness, prompt)
                self.assertEqual(answer, {"id": self.next_id, "ok": None})
                self.assertLessEqual(os.path.getsize(self.history), HISTORY_LIMIT)
                listed = [(e["id"], e["query"]) for e in self.call(harness, "get_history", "overlay", {})["ok"]]
                self.assertEqual(len(listed), count)
                self.assertEqual(listed[0][1], prompt)
                self.assertEqual(listed[1:len(previous) + 1], previous)
                self.assertEqual(listed[-1][0], entries[-2]["id"])
                previous = listed
        with open(earlier_bad, "rb") as f:
            self.assertEqual(f.read(), b"an earlier history that did not read")
        self.assertFalse(os.path.exists(self.history + ".bad.1"))
        lines = harness.finish()
        self.assertEqual([m for m in lines if "error" in m], [])

    @unittest.skipIf(os.environ.get("NIMBREL_SANITIZED") == "1", "a 70 MiB answer in the sanitizer build")
    def test_one_answer_too_large_for_the_history_keeps_the_entries_before_it(self):
        # Three answers, then one of 70 MiB, past the whole file's bound and
        # past the bound on one reply: it ends with that bound's error and the
        # file keeps the three. Then one of 30 MiB, within the reply's bound
        # but past the room one entry has: the answer succeeds, the three
        # entries stay, and the new one is stored with its answer cut and a
        # note at its end, said once in the log.
        block = "a" * (1 << 20)
        model = ScriptedModel([[sse({"content": "One."})], [sse({"content": "Two."})], [sse({"content": "Three."})],
                               [sse({"content": block})] * 70, [sse({"content": block})] * 30])
        self.models.append(model)
        log_path = os.path.join(self.home, "harness.log")
        with open(log_path, "w") as log:
            harness = self.signed_in_harness(model, stderr=log)
            self.use_provider(harness, "openai")
            for prompt in ("First?", "Second?", "Third?"):
                self.assertEqual(self.ask(harness, prompt)[0], {"id": self.next_id, "ok": None})
            kept = open(self.history, "rb").read()
            answer, events = self.ask(harness, "Too long?")
            self.assertEqual(answer.get("err"), "The reply was longer than 32 MiB, so reading stopped.")
            self.assertNotIn("ai-done", [name for name, _ in events])
            self.assertEqual(open(self.history, "rb").read(), kept)
            answer, events = self.ask(harness, "Long?")
            self.assertEqual(answer, {"id": self.next_id, "ok": None})
            self.assertEqual(events[-1], ("ai-done", None))
            listed = self.call(harness, "get_history", "overlay", {})["ok"]
            harness.finish()
        self.assertEqual([(e["query"], e["response"][:6]) for e in listed],
                         [("Long?", "aaaaaa"), ("Third?", "Three."), ("Second?", "Two."), ("First?", "One.")])
        stored = listed[0]["response"]
        cut = len(stored) - len(stored.lstrip("a"))
        self.assertEqual(stored[cut:], f"\n\n[This answer was too long for the history: only its first {cut} of "
                                       f"{30 << 20} bytes are kept.]")
        # Nearly all of the room the newest entry has: a quarter of the file's bound.
        self.assertGreater(cut, HISTORY_LIMIT // 4 - 4096)
        self.assertLessEqual(len(stored), HISTORY_LIMIT // 4)
        self.assertLessEqual(os.path.getsize(self.history), HISTORY_LIMIT)
        with open(log_path) as f:
            said = [line for line in f if line.startswith("[history]")]
        self.assertEqual(len(said), 1, said)
        self.assertIn(f"the newest answer ({30 << 20} bytes) was cut to its first {cut} bytes", said[0])

    def test_a_line_that_never_ends_stops_the_answer_at_the_limit(self):
        # 256 MiB without a line feed after one piece of text. The program
        # holds at most about the 16 MiB limit of it (twice that while the
        # buffer grows), never the line: the peak stays far below 256 MiB.
        block = "x" * (1 << 20)
        model = ScriptedModel([[sse({"content": "Partial "}), "data: "] + [block] * 256], end="")
        self.models.append(model)
        harness = self.signed_in_harness(model)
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


class ProviderStepsTest(unittest.TestCase):
    """The README's way to choose a provider, step for step: scripts/provider
    writes the settings file (the key typed at its question), and the next
    question from the overlay is answered by that provider's model, here one
    on loopback in its streamed form."""

    STEPS = [
        {"argv": ["openai", "--model", "gpt-4o-mini"], "typed": "sk-readme-key\n", "endpoint": "openai",
         "piece": lambda text: sse({"content": text}), "end": "data: [DONE]\n\n",
         "model": "gpt-4o-mini", "authorization": "Bearer sk-readme-key", "path": "/v1/chat/completions"},
        {"argv": ["ollama"], "typed": "", "endpoint": "local_model",
         "piece": lambda text: ndjson({"model": "llama3.2", "message": {"role": "assistant", "content": text},
                                       "done": False}),
         "end": ndjson({"model": "llama3.2", "message": {"role": "assistant", "content": ""}, "done": True}),
         "model": "llama3.2", "authorization": None, "path": "/api/chat"},
    ]

    def test_the_readme_steps_make_the_provider_answer(self):
        stub, identity = start_identity_stub()
        self.addCleanup(stop_identity_stub, stub)
        for step in self.STEPS:
            with self.subTest(provider=step["argv"][0]), tempfile.TemporaryDirectory() as home:
                env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
                done = subprocess.run(["scripts/provider", *step["argv"]], input=step["typed"], env=env,
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("Questions in the overlay now go to", done.stdout)

                model = ScriptedModel([[step["piece"]("From "), step["piece"]("the provider.")]], end=step["end"])
                self.addCleanup(model.close)
                harness = Harness(HARNESS, home, [
                    {"endpoint": "identity", "url": identity},
                    {"endpoint": step["endpoint"], "url": f"http://127.0.0.1:{model.port}"},
                    {"open_window": {"label": "overlay", "visible": True}},
                    {"setup": {"signed_in": True}}])
                self.assertTrue(sign_in(harness)["ok"]["signed_in"])
                # The overlay asks with the settings' model.
                config = harness.call(1, "get_config", window="overlay")["ok"]
                self.assertEqual(config["default_model"], step["model"])
                answer = harness.call(2, "stream_query", window="overlay", args={
                    "prompt": "Hello?", "model": config["default_model"], "conversationHistory": [],
                    "query": "Hello?", "contentType": "text", "contextPreview": ""})
                self.assertEqual(answer, {"id": 2, "ok": None})
                lines = harness.finish()
                self.assertEqual([m["payload"] for m in lines if m.get("event") == "ai-chunk"],
                                 ["From ", "the provider."])
                [(path, authorization, body)] = model.requests
                self.assertEqual((path, authorization, body["model"]),
                                 (step["path"], step["authorization"], step["model"]))
                self.assertEqual([m for m in lines if "error" in m], [])


class ProviderFilesTest(unittest.TestCase):
    """scripts/provider keeps what it replaces as the program does, and says
    when the program cannot read the settings file."""

    def run_provider(self, home, *argv, typed=""):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        done = subprocess.run(["scripts/provider", *argv], input=typed, env=env, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_broken_files_are_numbered_and_none_is_replaced(self):
        with tempfile.TemporaryDirectory() as home:
            folder = os.path.join(home, ".config", "nimbrel")
            os.makedirs(folder)
            config = os.path.join(folder, "config.json")
            broken = [b"{not json", b"[1, 2]", b"\xff\xfe"]
            for n, text in enumerate(broken):
                with open(config, "wb") as f:
                    f.write(text)
                out = self.run_provider(home, "ollama")
                kept = "config.json.bad" + (f".{n}" if n else "")
                self.assertIn(f"it is kept as {kept} and a new record is written", out)
            for n, text in enumerate(broken):
                with open(os.path.join(folder, "config.json.bad" + (f".{n}" if n else "")), "rb") as f:
                    self.assertEqual(f.read(), text)
            with open(config) as f:
                self.assertEqual(json.load(f)["provider"], "ollama")

    def test_a_file_past_the_read_bound_is_one_the_program_cannot_read(self):
        stub, identity = start_identity_stub()
        self.addCleanup(stop_identity_stub, stub)
        with tempfile.TemporaryDirectory() as home:
            self.run_provider(home, "ollama", "--model", "big-model")
            config = os.path.join(home, ".config", "nimbrel", "config.json")
            with open(config) as f:
                record = json.load(f)
            record["system_prompt"] = "x" * (1 << 20)
            with open(config, "w") as f:
                json.dump(record, f)

            out = self.run_provider(home)
            self.assertIn("The program cannot read", out)
            self.assertIn("larger than 1 MiB", out)
            self.assertIn("it uses the defaults, the managed service", out)
            # And so it is: the program runs on the default record.
            harness = Harness(HARNESS, home, [{"endpoint": "identity", "url": identity},
                                              {"open_window": {"label": "settings", "visible": True}}])
            settings = harness.call(1, "get_config", window="settings")["ok"]
            harness.finish()
            self.assertEqual((settings["provider"], settings["default_model"]), ("managed", "llama3.2"))

            out = self.run_provider(home, "groq", typed="gsk-key\n")
            self.assertIn("it is kept as config.json.bad and a new record is written", out)
            self.assertGreater(os.path.getsize(config + ".bad"), 1 << 20)


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
