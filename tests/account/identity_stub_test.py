#!/usr/bin/env python3
"""The stand-in identity service: PKCE checks, refresh and revoke, loopback-only
redirects and scripted answers. Run from the repository root."""

import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

STUB = "tools/identity_stub/identity_stub.py"
REDIRECT = "http://127.0.0.1:9/callback"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def call(method, url, form=None, body=None, headers=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else body
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with OPENER.open(request, timeout=10) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def challenge(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


def start_stub(*extra):
    """The stand-in on a port the system picks; returns the process and its base address."""
    process = subprocess.Popen([sys.executable, STUB, "--port", "0", "--client-id", "ClientId12345678", *extra],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().strip()
    assert line.startswith("listening "), line
    return process, line[len("listening "):]


class IdentityStubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process, cls.base = start_stub()

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(10)

    def authorize(self, verifier, redirect=REDIRECT, client_id="ClientId12345678"):
        query = urllib.parse.urlencode({
            "response_type": "code", "client_id": client_id, "redirect_uri": redirect,
            "scope": "email profile offline_access", "state": "st", "code_challenge": challenge(verifier),
            "code_challenge_method": "S256"})
        return call("GET", f"{self.base}/oauth/authorize?{query}")

    def code(self, verifier):
        status, headers, _ = self.authorize(verifier)
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual(f"{location.scheme}://{location.netloc}{location.path}", REDIRECT)
        query = dict(urllib.parse.parse_qsl(location.query))
        self.assertEqual(query["state"], "st")
        return query["code"]

    def exchange(self, code, verifier):
        return call("POST", f"{self.base}/oauth/token", form={
            "grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
            "client_id": "ClientId12345678", "code_verifier": verifier})

    def test_code_exchange_checks_the_verifier_and_uses_a_code_once(self):
        code = self.code("v" * 64)
        status, _, body = self.exchange(code, "w" * 64)
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))
        code = self.code("v" * 64)
        status, _, body = self.exchange(code, "v" * 64)
        self.assertEqual(status, 200)
        tokens = json.loads(body)
        self.assertEqual(tokens["expires_in"], 3600)
        status, _, _ = self.exchange(code, "v" * 64)
        self.assertEqual(status, 400)

        status, _, body = call("GET", f"{self.base}/oauth/userinfo",
                               headers={"Authorization": "Bearer " + tokens["access_token"]})
        self.assertEqual((status, json.loads(body)["email"]), (200, "person@example.com"))

        refresh = {"grant_type": "refresh_token", "refresh_token": tokens["refresh_token"],
                   "client_id": "ClientId12345678"}
        status, _, body = call("POST", f"{self.base}/oauth/token", form=refresh)
        self.assertEqual(status, 200)
        self.assertNotEqual(json.loads(body)["access_token"], tokens["access_token"])
        call("POST", f"{self.base}/oauth/token/revoke", form={
            "token": tokens["refresh_token"], "token_type_hint": "refresh_token", "client_id": "ClientId12345678"})
        status, _, body = call("POST", f"{self.base}/oauth/token", form=refresh)
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))

    def test_codes_only_go_to_the_loopback_callback(self):
        for redirect in ("http://evil.example/callback", "https://127.0.0.1:9/callback", "http://127.0.0.1:9/other"):
            status, _, _ = self.authorize("v" * 64, redirect=redirect)
            self.assertEqual(status, 400, redirect)
        status, _, _ = self.authorize("v" * 64, client_id="SomeoneElse00000")
        self.assertEqual(status, 400)

    def test_scripted_answers_replace_the_next_matching_requests(self):
        script = {"method": "POST", "path": "/oauth/token", "status": 503,
                  "headers": {"Content-Type": "text/html"}, "body": "<html>down</html>", "times": 2}
        call("POST", f"{self.base}/_stub/script", body=json.dumps(script).encode())
        for _ in range(2):
            status, headers, body = call("POST", f"{self.base}/oauth/token", form={"grant_type": "x"})
            self.assertEqual((status, headers["Content-Type"], body), (503, "text/html", b"<html>down</html>"))
        status, _, _ = call("POST", f"{self.base}/oauth/token", form={"grant_type": "x"})
        self.assertEqual(status, 401)  # no client id: the normal answer again
        status, _, body = call("GET", f"{self.base}/_stub/requests")
        self.assertEqual([r["status"] for r in json.loads(body) if r["path"] == "/oauth/token"][-3:], [503, 503, 401])

    def test_account_server_routes_need_an_access_token(self):
        verifier = "v" * 43
        status, headers, _ = self.authorize(verifier)
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["Location"]).query)["code"][0]
        _, _, body = call("POST", f"{self.base}/oauth/token", form={
            "grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
            "client_id": "ClientId12345678", "code_verifier": verifier})
        bearer = {"Authorization": "Bearer " + json.loads(body)["access_token"], "Content-Type": "application/json"}
        feedback = {"app_version": "2.0.0", "kind": "bug", "message": "hi", "os": "linux x86_64"}

        status, _, body = call("POST", f"{self.base}/api/feedback", body=json.dumps(feedback).encode())
        self.assertEqual(status, 401)
        self.assertIsInstance(json.loads(body)["error"], str)
        status, _, _ = call("POST", f"{self.base}/api/feedback", body=json.dumps(feedback).encode(), headers=bearer)
        self.assertEqual(status, 200)
        _, _, body = call("GET", f"{self.base}/_stub/feedback")
        self.assertEqual(json.loads(body)[-1], feedback)

        _, _, body = call("POST", f"{self.base}/api/billing/support", body=b"{}", headers=bearer)
        self.assertEqual(json.loads(body), {"url": "https://pay.nimbrel.invalid/support"})
        _, _, body = call("POST", f"{self.base}/api/billing/support", body=b'{"amount_cents":500}', headers=bearer)
        self.assertEqual(json.loads(body), {"url": "https://pay.nimbrel.invalid/support?amount_cents=500"})


class SessionsFileTest(unittest.TestCase):
    """With --sessions, a refresh token handed out before a restart of the
    stand-in still works after it, until it is revoked; a file that does not
    read starts the stand-in without sessions."""

    def test_sessions_outlive_a_restart_until_revoked(self):
        with tempfile.TemporaryDirectory() as folder:
            sessions = os.path.join(folder, "sessions", "identity-sessions.json")

            def restart():
                process, base = start_stub("--sessions", sessions)
                self.addCleanup(lambda: (process.terminate(), process.wait(10)))
                return process, base

            def refresh(base, token):
                return call("POST", f"{base}/oauth/token", form={
                    "grant_type": "refresh_token", "refresh_token": token, "client_id": "ClientId12345678"})[0]

            process, base = restart()
            verifier = "s" * 43
            query = urllib.parse.urlencode({
                "response_type": "code", "client_id": "ClientId12345678", "redirect_uri": REDIRECT, "state": "st",
                "code_challenge": challenge(verifier), "code_challenge_method": "S256"})
            _, headers, _ = call("GET", f"{base}/oauth/authorize?{query}")
            code = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["Location"]).query)["code"][0]
            _, _, body = call("POST", f"{base}/oauth/token", form={
                "grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
                "client_id": "ClientId12345678", "code_verifier": verifier})
            token = json.loads(body)["refresh_token"]
            self.assertEqual(stat.S_IMODE(os.stat(sessions).st_mode), 0o600)

            for round in range(2):
                process.kill()  # no clean exit: the file is written as tokens change
                process.wait(10)
                process, base = restart()
                self.assertEqual(refresh(base, token), 200, round)
            self.assertEqual(refresh(base, "rt_unknown"), 400)

            call("POST", f"{base}/oauth/token/revoke", form={"token": token, "client_id": "ClientId12345678"})
            process.kill()
            process.wait(10)
            process, base = restart()
            self.assertEqual(refresh(base, token), 400)

            for broken in ("{not json", '{"refresh_tokens": []}'):
                with open(sessions, "w") as f:
                    f.write(broken)
                process, base = restart()
                self.assertEqual(refresh(base, token), 400, broken)
                process.kill()
                process.wait(10)


if __name__ == "__main__":
    unittest.main()
