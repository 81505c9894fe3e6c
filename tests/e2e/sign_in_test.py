"""Sign-in end to end, as a new user does it: the program (built with the
identity address taken from the environment) on a private display with a
session bus and an unlocked keyring, the stand-in identity service on
loopback, and headless Chromium as the desktop's default browser. The
welcome window is read through WebKitWebDriver (sign_in.webdriver.mjs)."""

import json
import os
import subprocess
import sys
import unittest
import urllib.request

from desktop import Desktop, default_browser, require_tool, session_bus_with_keyring

PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "..", "tools", "identity_stub", "identity_stub.py")
CLIENT_ID = os.environ.get("NIMBREL_E2E_CLIENT_ID", "")


class SignIn(unittest.TestCase):
    def test_a_new_user_signs_in_from_the_welcome_window(self):
        self.sign_in_from_the_welcome_window(again=False)

    def test_open_page_again_after_an_unfinished_page_signs_in(self):
        # The first page is left unfinished; "Open page again" starts a second
        # attempt, which takes the callback port over from the first.
        self.sign_in_from_the_welcome_window(again=True)

    def sign_in_from_the_welcome_window(self, again):
        require_tool(self, os.path.isdir(os.path.join(HERE, "node_modules", "selenium-webdriver")),
                     "selenium-webdriver is not installed (npm ci in tests/e2e)")
        argv = [sys.executable, STUB, "--port", "0", "--email", "ada@example.com", "--name", "Ada Lovelace"]
        if CLIENT_ID:
            argv += ["--client-id", CLIENT_ID]
        stub = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            first = stub.stdout.readline().strip()
            self.assertTrue(first.startswith("listening http://127.0.0.1:"), first)
            identity = first.split(" ", 1)[1]
            shots = os.environ.get("NIMBREL_E2E_SHOTS") or os.path.join(HERE, "shots")
            os.makedirs(shots, exist_ok=True)
            with Desktop(PROGRAM, env={"NIMBREL_TEST_WEBDRIVER": "1", "NIMBREL_E2E_IDENTITY_URL": identity}) as d:
                default_browser(d)
                session_bus_with_keyring(d)
                browser_dir = os.path.join(d.home, "browser")
                if again:
                    os.makedirs(browser_dir, exist_ok=True)
                    open(os.path.join(browser_dir, "walk-away"), "w").close()
                port = d.start_webdriver()
                env = dict(d.env, DRIVER_URL=f"http://127.0.0.1:{port}", BROWSER_DIR=browser_dir, SHOTS=shots,
                           OPEN_AGAIN="1" if again else "")
                r = subprocess.run(["node", os.path.join(HERE, "sign_in.webdriver.mjs")], env=env, cwd=HERE,
                                   capture_output=True, text=True, timeout=240)
                self.assertEqual(r.returncode, 0, f"{r.stdout}{r.stderr}\nthe program's error output ends: "
                                                  f"{d.stderr()[-3000:]}\nthe browser's log: "
                                                  f"{d._text(os.path.join(browser_dir, 'browser.log'))}")

            # The identity service saw the code exchanged with its verifier and
            # the account asked for with the new access token.
            with urllib.request.urlopen(identity + "/_stub/requests", timeout=10) as reply:
                seen = json.load(reply)
            paths = [(q["method"], q["path"]) for q in seen]
            self.assertEqual(paths.count(("GET", "/oauth/authorize")), 1)  # the unfinished page never got there
            self.assertIn(("GET", "/oauth/userinfo"), paths)
            [token] = [q for q in seen if q["path"] == "/oauth/token"]
            self.assertIn("grant_type=authorization_code", token["body"])
            self.assertIn("code_verifier=", token["body"])
        finally:
            stub.terminate()
            stub.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
