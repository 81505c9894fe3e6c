#!/usr/bin/env python3
"""Sign-in end to end: the headless harness against the stand-in identity
service, with the fake credential store kept in a file between two runs of the
harness (same vault file, same home folder). Python's urllib plays the browser
and urllib.parse.parse_qsl reads the revocation form.

Usage: account_harness_test.py <nimbrel-harness>; run from the repository root.
"""

import json
import os
import socket
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import Harness, sign_in, start_identity_stub, stop_identity_stub  # noqa: E402

HARNESS = None


def windows(lines):
    return [f'{m["op"][7:]} {m["label"]}' for m in lines if m.get("op") in ("window.hide", "window.show")]


class AccountHarnessTest(unittest.TestCase):
    def setUp(self):
        self.stub, self.base = start_identity_stub()
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name
        self.vault = os.path.join(self.home, "vault.json")

    def tearDown(self):
        stop_identity_stub(self.stub)
        self.folder.cleanup()

    def stub_requests(self, path):
        with urllib.request.urlopen(self.base + "/_stub/requests", timeout=10) as reply:
            return [r for r in json.load(reply) if r["path"] == path]

    def start(self):
        harness = Harness(HARNESS, self.home, [
            {"endpoint": "identity", "url": self.base},
            {"vault_file": self.vault},
            {"open_window": {"label": "overlay", "visible": True}},
            {"open_window": {"label": "settings", "visible": True}},
            {"open_window": {"label": "welcome", "visible": False}},
        ])
        # A test that fails midway leaves no harness waiting for a browser.
        self.addCleanup(harness.process.kill)
        return harness

    def sign_in(self, harness):
        return sign_in(harness)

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

    def test_a_second_sign_in_cancels_the_first_and_completes_on_the_same_port(self):
        # One fixed callback port for both attempts, as in the program: the
        # second binds it only once the first has let it go.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        harness = self.start()
        harness.send({"endpoint": "sign_in_callback", "url": f"http://127.0.0.1:{port}"})
        harness.send({"invoke": "account_sign_in", "window": "welcome", "args": {"create": False}, "id": 1})
        first_page = harness.until(lambda m: m.get("id") == 1 or m.get("op") == "open")
        self.assertEqual(first_page.get("op"), "open", first_page)
        harness.send({"invoke": "account_sign_in", "window": "welcome", "args": {"create": False}, "id": 2})
        # The first attempt's answer and the second's page come in either order.
        first_answer = second_page = None
        while first_answer is None or second_page is None:
            item = harness.until(lambda m: m.get("id") in (1, 2) or m.get("op") == "open")
            self.assertNotEqual(item.get("id"), 2, item)
            if item.get("id") == 1:
                first_answer = item
            else:
                second_page = item
        self.assertEqual(first_answer, {"id": 1, "err": "Sign-in was cancelled."})
        self.assertIn(f"redirect_uri=http%3A%2F%2F127.0.0.1%3A{port}%2Fcallback", second_page["target"])
        with urllib.request.urlopen(second_page["target"], timeout=10) as page:
            self.assertEqual(page.status, 200)
        answer = harness.until(lambda m: m.get("id") == 2)
        self.assertEqual(answer.get("ok", {}).get("email"), "ann@example.org", answer)
        harness.finish()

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
