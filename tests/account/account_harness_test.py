#!/usr/bin/env python3
"""Sign-in end to end: the headless harness against the stand-in identity
service, with the fake credential store kept in a file between two runs of the
harness (same vault file, same home folder). Python's urllib plays the browser
and urllib.parse.parse_qsl reads the revocation form.

Usage: account_harness_test.py <nimbrel-harness>; run from the repository root.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

STUB = "tools/identity_stub/identity_stub.py"
HARNESS = None


class Harness:
    """One run of the harness; lines go in, JSON lines come out on a queue."""

    def __init__(self, home, lines):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        self.process = subprocess.Popen([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.out = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        for line in lines:
            self.send(line)

    def _read(self):
        for line in self.process.stdout:
            self.out.put(json.loads(line))
        self.out.put(None)

    def send(self, value):
        self.process.stdin.write(json.dumps(value) + "\n")
        self.process.stdin.flush()

    def until(self, match, limit=20):
        deadline = time.monotonic() + limit
        while True:
            item = self.out.get(timeout=max(0.01, deadline - time.monotonic()))
            if item is None:
                raise AssertionError("the harness ended first")
            self.seen.append(item)
            if match(item):
                return item

    def call(self, ident, name, window="welcome", args=None):
        self.send({"invoke": name, "window": window, "args": args or {}, "id": ident})
        return self.until(lambda m: m.get("id") == ident)

    def finish(self):
        self.process.stdin.close()
        for item in iter(lambda: self.out.get(timeout=30), None):
            self.seen.append(item)
        self.process.wait(30)
        self.process.stdout.close()
        return self.seen


def windows(lines):
    return [f'{m["op"][7:]} {m["label"]}' for m in lines if m.get("op") in ("window.hide", "window.show")]


class AccountHarnessTest(unittest.TestCase):
    def setUp(self):
        self.stub = subprocess.Popen([sys.executable, STUB, "--port", "0", "--email", "ann@example.org",
                                      "--name", "Ann Example"], stdout=subprocess.PIPE, text=True)
        line = self.stub.stdout.readline().strip()
        self.assertTrue(line.startswith("listening "), line)
        self.base = line[len("listening "):]
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name
        self.vault = os.path.join(self.home, "vault.json")

    def tearDown(self):
        self.stub.terminate()
        self.stub.wait(10)
        self.stub.stdout.close()
        self.folder.cleanup()

    def stub_requests(self, path):
        with urllib.request.urlopen(self.base + "/_stub/requests", timeout=10) as reply:
            return [r for r in json.load(reply) if r["path"] == path]

    def start(self):
        return Harness(self.home, [
            {"endpoint": "identity", "url": self.base},
            {"vault_file": self.vault},
            {"open_window": {"label": "overlay", "visible": True}},
            {"open_window": {"label": "settings", "visible": True}},
            {"open_window": {"label": "welcome", "visible": False}},
        ])

    def sign_in(self, harness):
        for attempt in range(20):
            ident = 100 + attempt
            harness.send({"invoke": "account_sign_in", "window": "welcome", "args": {"create": False}, "id": ident})
            item = harness.until(lambda m: m.get("id") == ident or m.get("op") == "open")
            if item.get("op") == "open":
                # The browser: the identity service's page sends it on to the loopback callback.
                with urllib.request.urlopen(item["target"], timeout=10) as page:
                    self.assertEqual(page.status, 200)
                return harness.until(lambda m: m.get("id") == ident)
            # Another test holds the callback port for a moment: try again.
            self.assertTrue(item.get("err", "").startswith("Port 47833 "), item)
            time.sleep(0.5)
        self.fail("the callback port stayed busy")

    def test_sign_in_survives_a_restart_and_sign_out_revokes(self):
        state_in = {"signed_in": True, "email": "ann@example.org", "name": "Ann Example"}
        first = self.start()
        answer = self.sign_in(first)
        self.assertEqual({k: answer["ok"][k] for k in state_in}, state_in)
        self.assertEqual(list(answer["ok"]), ["signed_in", "email", "name", "server"])
        self.assertEqual({k: first.call(1, "account_state")["ok"][k] for k in state_in}, state_in)
        first.finish()
        self.assertEqual(os.stat(self.vault).st_mode & 0o777, 0o600)

        second = self.start()
        self.assertEqual({k: second.call(1, "account_state", window="settings")["ok"][k] for k in state_in}, state_in)
        self.assertEqual(second.call(2, "account_sign_out")["ok"], None)
        self.assertFalse(second.call(3, "account_state")["ok"]["signed_in"])
        seen = second.finish()
        events = [m["payload"] for m in seen if m.get("event") == "account-changed"]
        self.assertEqual([e["signed_in"] for e in events], [False])
        self.assertEqual(windows(seen), ["hide overlay", "hide settings", "show welcome"])

        # The revocation form, read by the standard library: three fields, in order.
        exchange = urllib.parse.parse_qsl(self.stub_requests("/oauth/token")[0]["body"])
        revocations = self.stub_requests("/oauth/token/revoke")
        self.assertEqual(len(revocations), 1)
        form = urllib.parse.parse_qsl(revocations[0]["body"], keep_blank_values=True, strict_parsing=True)
        self.assertEqual([k for k, _ in form], ["token", "token_type_hint", "client_id"])
        self.assertTrue(form[0][1].startswith("rt_"))
        self.assertEqual(form[1][1], "refresh_token")
        self.assertEqual(form[2][1], dict(exchange)["client_id"])

        third = self.start()
        self.assertFalse(third.call(1, "account_state")["ok"]["signed_in"])
        third.finish()

    def test_sign_out_without_a_session_sends_nothing_but_still_resets_the_desktop(self):
        harness = self.start()
        self.assertEqual(harness.call(1, "account_sign_out", window="settings")["ok"], None)
        seen = harness.finish()
        events = [m["payload"] for m in seen if m.get("event") == "account-changed"]
        self.assertEqual(len(events), 1)
        self.assertEqual({k: events[0][k] for k in ("signed_in", "email", "name")},
                         {"signed_in": False, "email": "", "name": ""})
        self.assertEqual(windows(seen), ["hide overlay", "hide settings", "show welcome"])
        self.assertEqual(self.stub_requests("/oauth/token/revoke"), [])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
