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
import queue
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import (Harness, ScriptedModel, peak_rss_kib, sign_in, sse, start_identity_stub,  # noqa: E402
                            stop_identity_stub)

HARNESS = None


def tool_call(name, args, ident="call_1"):
    """A model reply that asks for one tool call, OpenAI's streamed form."""
    call = {"index": 0, "id": ident, "function": {"name": name, "arguments": json.dumps(args)}}
    return [sse({"tool_calls": [call]}), sse({}, "tool_calls")]


def until_advancing(harness, match, limit=60):
    """The first line that matches, moving the harness's clock on 20 ms at a
    time while waiting; None after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        harness.send({"advance_ms": 20})
        try:
            return harness.until(match, limit=0.05)
        except queue.Empty:
            pass
    return None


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
        harness = self.start_signed_in([tool_call("read_file", {"path": notes}),
                                        [sse({"content": "Your notes say: "}), sse({"content": "buy milk."})]],
                                       roots=[os.path.join(self.home, "work")])
        self.ask(harness, 1, "What do my notes say? [END SPEECH]")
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


    def test_the_folder_the_texts_suggest_lists_on_the_first_call(self):
        # A model that lists the documents folder by the path the catalogue's
        # example gives. On Linux that folder exists and lists at once; the
        # Windows program's texts suggest a drive-letter path, which fails.
        documents = os.path.join(self.home, "Documents")
        os.makedirs(documents)
        with open(os.path.join(documents, "plan.txt"), "w") as f:
            f.write("plan\n")
        drive_letter = re.compile(r"(^|[^A-Za-z])[A-Za-z]:[\\/]")
        for platform, lists in (({"os": "linux", "desktop": "GNOME"}, True), ("windows", False)):
            with self.subTest(platform=platform):
                seen = {}

                def list_the_suggested_folder(body):
                    [open_path] = [t for t in body["tools"] if t["function"]["name"] == "open_path"]
                    example = open_path["function"]["parameters"]["properties"]["path"]["description"]
                    seen["path"] = re.search(r"\(e\.g\. (.*)\)$", example).group(1)
                    seen["texts"] = json.dumps([body["messages"][0], body["tools"]])
                    return tool_call("list_dir", {"path": seen["path"]})

                harness = self.start_signed_in([list_the_suggested_folder, [sse({"content": "Listed."})]])
                harness.send({"platform": platform})
                self.ask(harness, 10, "What is in my documents folder?")
                result = harness.until(lambda m: m.get("event") == "tool-result", limit=30)["payload"]
                harness.until(lambda m: m.get("event") == "ai-done", limit=30)
                harness.finish()
                self.model.close()
                self.model = None

                self.assertEqual(result["success"], lists, result)
                if lists:
                    self.assertEqual(seen["path"], documents)
                    self.assertIn("plan.txt", json.dumps(result["result"]))
                    # What the model read names no Windows path, name or key.
                    texts = seen["texts"]
                    self.assertIsNone(drive_letter.search(texts), texts)
                    for word in ("Windows", "Win+", "Explorer", "Notepad"):
                        self.assertNotIn(word, texts)
                else:
                    self.assertEqual(seen["path"], "C:\\Users\\Name\\Documents")

    def start_signed_in(self, replies, roots=(), end="data: [DONE]\n\n", ask_before_ui=False):
        """A harness signed in, with the overlay open and the scripted model
        as the user's OpenAI model."""
        self.model = ScriptedModel(replies, end=end)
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
                       "read_allowed_roots": list(roots), "always_ask_before_ui_control": ask_before_ui})
        self.assertIn("ok", harness.call(3, "save_config_cmd", window="settings", args={"config": config}))
        return harness

    def ask(self, harness, ident, prompt):
        answer = harness.call(ident, "agent_query", window="overlay",
                              args={"prompt": prompt, "selectedText": None, "contentType": "text"})
        self.assertEqual(answer, {"id": ident, "ok": None})

    def test_reading_a_huge_file_keeps_memory_flat_and_reports_its_full_length(self):
        # Two runs in one harness: a 1 MiB file, whose peak is the baseline,
        # then a 2 GiB sparse file. Holding the file would take 2 GiB; the
        # margin is far below that and far above what the run itself needs.
        work = os.path.join(self.home, "work")
        os.makedirs(work)
        small = os.path.join(work, "small.txt")
        with open(small, "wb") as f:
            f.write(b"x" * (1 << 20))
        huge = os.path.join(work, "huge.txt")
        with open(huge, "wb") as f:
            f.truncate(2 << 30)  # NUL bytes, which are valid UTF-8
        harness = self.start_signed_in([tool_call("read_file", {"path": small}), [sse({"content": "Small."})],
                                        tool_call("read_file", {"path": huge}), [sse({"content": "Huge."})]],
                                       roots=[work])
        results = []
        peaks = []
        for ident, prompt in ((10, "Read small.txt"), (11, "Read huge.txt")):
            self.ask(harness, ident, prompt)
            results.append(harness.until(lambda m: m.get("event") == "tool-result", limit=120)["payload"])
            harness.until(lambda m: m.get("event") == "ai-done", limit=60)
            peaks.append(peak_rss_kib(harness.process.pid))
        harness.finish()

        self.assertTrue(results[0]["success"], results[0])
        self.assertTrue(results[1]["success"], str(results[1])[:200])
        content = results[1]["result"]["content"]
        self.assertEqual(content, "\0" * 8000 + "... [truncated, 2147483648 chars total]")
        self.assertLess(peaks[1], peaks[0] + 200 * 1024, f"peak {peaks[1]} KiB against {peaks[0]} KiB")
        # The model got the count too.
        self.assertIn("2147483648 chars total", self.model.bodies()[3]["messages"][-1]["content"])

    def test_reading_a_fifo_or_a_device_answers_at_once(self):
        # A FIFO nobody writes to would block the read for ever, /dev/zero
        # would never end; both are allowed folders here, and both answer
        # with a sentence at once.
        work = os.path.join(self.home, "work")
        os.makedirs(work)
        fifo = os.path.join(work, "pipe")
        os.mkfifo(fifo)
        harness = self.start_signed_in([tool_call("read_file", {"path": fifo}), [sse({"content": "No."})],
                                        tool_call("read_file", {"path": "/dev/zero"}), [sse({"content": "No."})]],
                                       roots=[work, "/dev"])
        results = []
        for ident, prompt in ((10, "Read the pipe"), (11, "Read /dev/zero")):
            started = time.monotonic()
            self.ask(harness, ident, prompt)
            results.append(harness.until(lambda m: m.get("event") == "tool-result", limit=20)["payload"])
            self.assertLess(time.monotonic() - started, 10)
            harness.until(lambda m: m.get("event") == "ai-done", limit=20)
        harness.finish()
        for path, result in zip((fifo, "/dev/zero"), results):
            self.assertFalse(result["success"], result)
            self.assertEqual(result["result"], {"error": f"Cannot read {path}: not a regular file"})

    def test_a_drag_that_fails_after_the_press_releases_the_button(self):
        harness = self.start_signed_in([
            tool_call("drag_mouse", {"from_x": 10, "from_y": 20, "to_x": 310, "to_y": 20}),
            [sse({"content": "The drag failed."})]])
        # The move to the start works; the third move, after the press, fails.
        harness.send({"fail": "pointer.move", "text": "Cannot move the pointer: BadValue", "times": 1, "after": 2})
        self.ask(harness, 10, "Drag the slider")
        # The tool's waits run on the harness's clock.
        result = until_advancing(harness, lambda m: m.get("event") == "tool-result")
        self.assertIsNotNone(result, "the drag did not end")
        result = result["payload"]
        harness.until(lambda m: m.get("event") == "ai-done", limit=30)
        lines = harness.finish()

        self.assertFalse(result["success"])
        self.assertEqual(result["result"], {"error": "Cannot move the pointer: BadValue"})
        buttons = [(m["button"], m["press"]) for m in lines if m.get("op") == "button"]
        self.assertEqual(buttons, [("left", "down"), ("left", "up")])
        moves = [m for m in lines if m.get("op") == "pointer.move"]
        self.assertEqual(len(moves), 2)

    def test_a_click_without_its_y_is_named_to_the_model_and_never_asked_or_carried_out(self):
        # Asked twice: the second time gets the same answer, not "already called".
        harness = self.start_signed_in([tool_call("click_at", {"x": 640}),
                                        tool_call("click_at", {"x": 640}, ident="call_2"),
                                        [sse({"content": "I could not click."})]],
                                       ask_before_ui=True)
        self.ask(harness, 10, "Click the OK button")
        harness.until(lambda m: m.get("event") == "ai-done", limit=30)
        lines = harness.finish()

        events = [(m["event"], m["payload"]) for m in lines if "event" in m
                  and m["event"] not in ("account-changed", "config-updated")]
        self.assertEqual([n for n, _ in events], ["agent-status", "tool-result", "tool-result", "ai-chunk", "ai-done"])
        for _, result in events[1:3]:
            self.assertEqual((result["name"], result["success"], result["result"]),
                             ("click_at", False, {"error": "click_at needs an integer y"}))
        acted = [m for m in lines if m.get("op") in ("pointer.move", "button", "key", "window.hide")]
        self.assertEqual(acted, [])
        told = "Not run: click_at needs an integer y. Call it again with the arguments it needs."
        bodies = self.model.bodies()
        self.assertEqual(len(bodies), 3)
        self.assertEqual([b["messages"][-1]["content"] for b in bodies[1:]], [told, told])
        data = os.path.join(self.home, ".config", "nimbrel")
        self.assertFalse(os.path.exists(os.path.join(data, "audit.log")))
        with open(os.path.join(data, "history.json")) as f:
            [entry] = json.load(f)
        self.assertEqual(entry["tool_calls"], [])

    def run_click(self, pieces, ask_before_ui):
        """Asks for a click; the model's first reply is `pieces`, after which
        the connection closes without "[DONE]". The harness's clock moves on
        while the run waits on it. Returns the events and the op log."""
        harness = self.start_signed_in([pieces, [sse({"content": "Clicked."})]], end="",
                                       ask_before_ui=ask_before_ui)
        self.ask(harness, 10, "Click the OK button")
        self.assertIsNotNone(until_advancing(harness, lambda m: m.get("event") == "ai-done"), "the run did not end")
        lines = harness.finish()
        events = [(m["event"], m["payload"]) for m in lines if "event" in m
                  and m["event"] not in ("account-changed", "config-updated")]
        return events, [m for m in lines if m.get("op") in ("pointer.move", "button")]

    def test_a_click_cut_short_in_its_arguments_is_never_carried_out(self):
        # The arguments stop after "y": the click must not happen at some
        # made-up place, and the user is not even asked about it.
        half = [sse({"content": "Clicking OK."}),
                sse({"tool_calls": [{"index": 0, "id": "call_1",
                                     "function": {"name": "click_at", "arguments": '{"x": 640, "y"'}}]})]
        error = "data: " + json.dumps({"error": {"message": "Overloaded", "type": "server_error"}}) + "\n\n"
        for name, pieces, shown in (("an error record", half + [error], "Overloaded"),
                                    ("the connection closing", half, "The reply was cut off. Try again.")):
            with self.subTest(name):
                self.home = tempfile.mkdtemp(dir=self.folder.name)
                events, ops = self.run_click(pieces, ask_before_ui=True)
                self.assertEqual([n for n, _ in events], ["agent-status", "ai-chunk", "ai-error", "ai-done"])
                self.assertEqual([p for n, p in events if n == "ai-error"], [shown])
                self.assertEqual(ops, [])
                self.assertEqual(len(self.model.requests), 1)
                self.model.close()
                self.model = None

    def test_a_click_whose_arguments_arrived_whole_runs_without_the_finish_record(self):
        whole = [sse({"tool_calls": [{"index": 0, "id": "call_1",
                                      "function": {"name": "click_at", "arguments": '{"x": 640, '}}]}),
                 sse({"tool_calls": [{"index": 0, "function": {"arguments": '"y": 360}'}}]})]
        events, ops = self.run_click(whole, ask_before_ui=False)
        self.assertEqual([p for n, p in events if n == "ai-error"], [])
        [result] = [p for n, p in events if n == "tool-result"]
        self.assertTrue(result["success"], result)
        self.assertIn(("left", "click"), [(m.get("button"), m.get("press")) for m in ops])
        self.assertEqual(events[-2:], [("ai-chunk", "Clicked."), ("ai-done", None)])

    def test_insertion_with_a_clipboard_that_cannot_be_written_pastes_nothing(self):
        harness = Harness(HARNESS, self.home, [
            {"open_window": {"label": "overlay", "visible": True}},
            {"clipboard": {"text": "hunter2"}},
            {"fail": "clipboard.set_text", "text": "Another program kept the clipboard", "times": 1},
            {"invoke": "insert_text", "window": "overlay", "args": {"text": "the answer"}, "id": 1},
        ])
        answer = harness.until(lambda m: m.get("id") == 1)
        lines = harness.finish()
        self.assertEqual(answer, {"id": 1, "err": "Another program kept the clipboard"})
        ops = [m["op"] for m in lines if "op" in m]
        self.assertNotIn("key", ops)
        self.assertNotIn("window.hide", ops)


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
