"""The README's run command on a machine with no identity service configured:
scripts/run builds the program against the stand-in service, starts the
stand-in on 127.0.0.1 and the program beside it. A new user signs in from
the welcome window (headless Chromium as the default browser completes the
authorize step), opens Settings from it, shakes the pointer with XTest and
gets the overlay beside the pointer. A second scripts/run meanwhile says
"Nimbrel is already running." and exits 0 at once. A SIGTERM to scripts/run
quits the program; scripts/run then stops the stand-in, lets go of its lock
on the build folder, leaves no file in the temporary folder and exits 0. The
next scripts/run starts signed in (the stand-in kept the session), and a
SIGTERM to the program right after a shake there quits it with status 0. A
scripts/run while another holds the build folder says so and sets up
nothing."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from desktop import Desktop, default_browser, listening, run_lock_free, session_bus_with_keyring
from xtest_shake import shake, shake_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
RUN = os.path.join(ROOT, "scripts", "run")
RUN_LOCK = os.path.join(ROOT, "build-local", "run.lock")
STAND_IN_PORT = 8787
STAND_IN = f"http://127.0.0.1:{STAND_IN_PORT}"


def stand_in_requests():
    try:
        with urllib.request.urlopen(STAND_IN + "/_stub/requests", timeout=5) as reply:
            return json.load(reply)
    except OSError:
        return []


def stand_in_paths():
    return [(q["method"], q["path"]) for q in stand_in_requests()]


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


class RunLocal(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ROOT, "build", "CMakeCache.txt")) as f:
            if ".invalid" not in next((l for l in f if l.startswith("NIMBREL_IDENTITY_URL:")), ".invalid"):
                self.skipTest("a deployment's identity address is configured: scripts/run has no local mode")

    def test_a_newcomer_signs_in_and_shakes_up_the_overlay(self):
        with Desktop(RUN) as d:
            default_browser(d)
            session_bus_with_keyring(d)
            # A temporary folder of scripts/run's own (and what it starts).
            temporary = os.path.join(d.home, "tmp")
            os.makedirs(temporary)
            d.env["TMPDIR"] = temporary

            def left_behind():
                return sorted(os.listdir(temporary))

            d.launch()
            first = d.lines.get(timeout=60)
            self.assertTrue(first.startswith("[run] No identity service is configured: running against the stand-in"),
                            first)

            found = []

            def welcome_mapped():
                found[:] = d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"])
                return found != []

            # The build is done by scripts/test beforehand; this is the check.
            d.wait_until(welcome_mapped, "the welcome window: " + d.stderr()[-1500:], timeout=180)
            [wid] = found

            # "Sign in", pressed again only until the program has handed an
            # address to the browser (the page may not have its account state
            # yet): a second press starts a new sign-in and ends the first, so
            # pressing while a slow browser starts would strand it.
            opened = os.path.join(d.home, "browser", "opened.txt")

            def browsers_opened():
                try:
                    with open(opened) as f:
                        return f.read().splitlines()
                except FileNotFoundError:
                    return []

            deadline = time.monotonic() + 90
            while ("GET", "/oauth/userinfo") not in stand_in_paths():
                self.assertLess(time.monotonic(), deadline, f"no sign-in; stand-in saw {stand_in_paths()}; "
                                f"browser opened {browsers_opened()}; welcome window at {d.geometry(wid)}; "
                                f"stderr: {d.stderr()[-2000:]}")
                if not browsers_opened():
                    # Read before each press: the window manager may place
                    # the window after it is first mapped.
                    x, y, _, _ = d.geometry(wid)
                    d.run(["xdotool", "mousemove", str(x + 267), str(y + 383), "click", "1"])
                    # Launching the browser through the desktop's handler
                    # takes a while on a loaded machine.
                    clicked = time.monotonic()
                    while not browsers_opened() and time.monotonic() < clicked + 10:
                        time.sleep(0.2)
                else:
                    time.sleep(1)

            # The signed-in step's "Open settings" brings up the settings window.
            def settings_viewable():
                return any(d.map_state(w) == "IsViewable" for w in d.by_role("settings"))

            deadline = time.monotonic() + 60
            while not settings_viewable():
                self.assertLess(time.monotonic(), deadline, "the settings window: " + d.stderr()[-2000:])
                x, y, _, _ = d.geometry(wid)
                d.run(["xdotool", "mousemove", str(x + 253), str(y + 347), "click", "1"])
                time.sleep(2)

            # A shake over the desktop, through XTest as a hand makes one.
            px, py = 640, 420
            shake(d.display, px, py)

            def overlay_viewable():
                return any(d.map_state(w) == "IsViewable" for w in d.by_role("overlay"))

            d.wait_until(overlay_viewable, "the overlay after the shake: " + d.stderr()[-2000:], timeout=20)
            [overlay] = [w for w in d.by_role("overlay") if d.map_state(w) == "IsViewable"]
            ox, oy, ow, oh = d.geometry(overlay)
            # Beside the pointer: the overlay's corner is a small offset from
            # where the shake was noticed (within one stroke of where the
            # pointer stopped), and it lies inside the screen.
            self.assertLess(abs(ox - px), 200, (ox, oy, px, py))
            self.assertLess(abs(oy - py), 200, (ox, oy, px, py))
            self.assertTrue(0 <= ox and ox + ow <= 1280 and 0 <= oy and oy + oh <= 800, (ox, oy, ow, oh))
            shots = os.environ.get("NIMBREL_E2E_SHOTS")
            if shots:
                os.makedirs(shots, exist_ok=True)
                time.sleep(1)
                d.screenshot(os.path.join(shots, "run-local-overlay.png"))

            # A second scripts/run while the program runs: the one sentence,
            # exit 0, nothing set up, built or started.
            second = subprocess.run([RUN], env=d.env, capture_output=True, text=True, timeout=120)
            self.assertEqual((second.returncode, second.stdout, second.stderr),
                             (0, "[run] Nimbrel is already running.\n", ""))
            self.assertIn(("GET", "/oauth/userinfo"), stand_in_paths())  # the first stand-in still serves

            # A SIGTERM to scripts/run itself (a logout, `kill`): it passes
            # it on to the program, which quits as from the tray; the stand-in
            # stops and scripts/run ends with the program's status, 0. Nothing
            # it started holds its lock on, and it leaves no file behind.
            first = d.app
            [program] = [c for c in children(first.pid)
                         if os.path.basename(os.readlink(f"/proc/{c}/exe")) == "nimbrel"]
            stand_in = [c for c in children(first.pid) if c != program]
            os.kill(first.pid, signal.SIGTERM)
            self.assertEqual(first.wait(60), 0, d.stderr()[-2000:])
            self.assertFalse(os.path.exists(f"/proc/{program}"), "the program outlived scripts/run")
            d.wait_until(lambda: not any(os.path.exists(f"/proc/{c}") for c in stand_in),
                         f"the stand-in {stand_in} stopped", timeout=30)
            self.assertFalse(listening(STAND_IN_PORT))
            self.assertEqual(left_behind(), [])
            self.assertTrue(run_lock_free(RUN_LOCK), "scripts/run's lock is still held after it ended")

            # The next run starts signed in: the new stand-in accepts the
            # session's refresh token, and a shake opens the overlay (signed
            # out, it would bring up the welcome window).
            while not d.lines.empty():  # what the first run printed
                d.lines.get_nowait()
            d.launch()
            first_line = d.lines.get(timeout=120)
            self.assertTrue(first_line.startswith("[run] No identity service is configured"), first_line)

            def refreshes():
                return [q for q in stand_in_requests() if (q["method"], q["path"]) == ("POST", "/oauth/token")
                        and "grant_type=refresh_token" in q["body"] and q["status"] is not None]

            d.wait_until(lambda: refreshes() != [], "the session's refresh: " + d.stderr()[-2000:], timeout=180)
            self.assertEqual([q["status"] for q in refreshes()][:1], [200], refreshes())
            shake_until(d, px, py, overlay_viewable, "overlay after a shake, signed in")
            self.assertFalse(welcome_mapped(), "the welcome window of a signed-out start")

            # A SIGTERM to the program right after the shake, while the
            # shake's work may still run and the start's notice may still
            # show: it quits with status 0, and so does scripts/run after it.
            second = d.app
            [program] = [c for c in children(second.pid)
                         if os.path.basename(os.readlink(f"/proc/{c}/exe")) == "nimbrel"]
            os.kill(program, signal.SIGTERM)
            try:
                status = second.wait(60)
            except subprocess.TimeoutExpired:
                self.fail(f"the program still runs 60 s after a SIGTERM that followed a shake: {d.stderr()[-2000:]}")
            self.assertEqual(status, 0, d.stderr()[-2000:])
            self.assertFalse(os.path.exists(f"/proc/{program}"), "the program outlived scripts/run")

    def test_a_second_run_while_one_builds_says_so(self):
        # The test holds the lock as a scripts/run that sets up and builds
        # does; a second one then sets up, builds and starts nothing.
        with tempfile.TemporaryDirectory() as home, open(RUN_LOCK, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TMPDIR=home)
            second = subprocess.run([RUN], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual((second.returncode, second.stdout, second.stderr),
                             (0, "[run] Nimbrel is being built by another scripts/run; wait for it to start.\n", ""))
            self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    unittest.main()
