"""A signal ends the program as Quit does: the real program (the test-only
build, signed in) with a coding agent whose turn is under way and that does
not end at the end of its input, and a hidden agent sign-in whose login
program waits for a user who never comes. `kill -TERM` to the program alone:
the program ends within a few seconds with status 0, and no process of the
agent's or the login program's process group is left. Both stand-ins start a
helper of their own in their group. `kill -KILL` instead: the agent and the
login program themselves still end (their parent-death signal)."""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from signed_in_program import signed_in_program

PROGRAM = sys.argv.pop(1)

AGENT = r'''#!/usr/bin/python3
# A coding agent (ACP over standard input and output) that answers the start
# of a session, keeps every turn waiting, and runs on after its input ends.
import json, os, subprocess, sys, time
marks = os.environ["NIMBREL_E2E_MARKS"]
helper = subprocess.Popen(["sleep", "1000"])
with open(os.path.join(marks, "agent.tmp"), "w") as f:
    f.write(f"{os.getpgid(0)} {helper.pid}")
os.replace(os.path.join(marks, "agent.tmp"), os.path.join(marks, "agent"))
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message or "method" not in message:
        continue
    if message["method"] == "session/prompt":
        open(os.path.join(marks, "prompted"), "w").close()
        continue
    result = {"initialize": {"protocolVersion": 1, "agentCapabilities": {}},
              "session/new": {"sessionId": "e2e-session"}}.get(message["method"], {})
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
while True:
    time.sleep(1000)
'''

LOGIN = '''#!/bin/sh
# The login program: a helper in its group, then waits for the user.
sleep 1000 &
echo "$$ $!" > "$NIMBREL_E2E_MARKS/login.tmp"
mv "$NIMBREL_E2E_MARKS/login.tmp" "$NIMBREL_E2E_MARKS/login"
wait
'''


def group_members(pgid):
    """The processes of a group that still run (a zombie runs nothing)."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(name))
    return members


class SignalQuit(unittest.TestCase):
    def test_sigterm_quits_and_ends_the_agent_and_the_waiting_login(self):
        with self.agent_and_login() as (s, groups):
            os.kill(s.d.app.pid, signal.SIGTERM)
            try:
                status = s.d.app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.fail(f"the program still runs 20 s after SIGTERM; its error output ends: {s.program_log()}")
            self.assertEqual(status, 0, s.program_log())
            # Ended by the exit hook before the program ended; the kernel may
            # take a moment to finish off what was killed last.
            self.assertEqual(settle(lambda: [m for g in groups for m in group_members(g)]), [],
                             "a process of the agent's or the login's group outlived the program")

    def test_sigkill_still_ends_the_agent_and_the_login_program(self):
        # Killed outright, the program runs no exit hook: the parent-death
        # signal ends the programs it started (their own helpers are theirs).
        with self.agent_and_login() as (s, groups):
            os.kill(s.d.app.pid, signal.SIGKILL)
            s.d.app.wait(timeout=20)
            self.assertEqual(settle(lambda: [g for g in groups if os.path.exists(f"/proc/{g}")
                                             and process_state(g) not in ("Z", None)]), [],
                             "the agent or the login program outlived the killed program")

    @contextlib.contextmanager
    def agent_and_login(self):
        """The signed-in program with the agent's turn under way and the
        hidden sign-in waiting; yields the session and the two groups."""
        with tempfile.TemporaryDirectory() as folder:
            bin_dir, marks = os.path.join(folder, "bin"), os.path.join(folder, "marks")
            os.makedirs(bin_dir)
            os.makedirs(marks)
            for name, text in (("codex-acp", AGENT), ("codex", LOGIN)):
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(bin_dir, name), 0o755)
            env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "NIMBREL_E2E_MARKS": marks}
            groups = []
            try:
                with signed_in_program(PROGRAM, [], env=env) as s:
                    d, driver = s.d, s.driver
                    config = driver.invoke("get_config")["ok"]
                    config["agent"] = "codex"
                    self.assertEqual(driver.invoke("save_config_cmd", {"config": config}), {"ok": None})
                    # A question for the agent: its turn stays under way.
                    self.assertEqual(driver.invoke("external_query", {
                        "prompt": "hello", "newSession": True, "newContext": True}), {"ok": None})
                    d.wait_until(lambda: os.path.exists(os.path.join(marks, "prompted")), "the agent's turn",
                                 timeout=60)
                    # The hidden sign-in, from the settings window; it answers
                    # only when the login ends.
                    driver.use_window("settings")
                    driver.post("agent_sign_in", {"agent": "codex", "config": config, "terminal": False})
                    d.wait_until(lambda: os.path.exists(os.path.join(marks, "login")), "the login program",
                                 timeout=60)
                    for name in ("agent", "login"):
                        with open(os.path.join(marks, name)) as f:
                            groups.append(int(f.read().split()[0]))
                    self.assertTrue(all(group_members(g) for g in groups))
                    yield s, groups
            finally:
                # Whatever a failed run left behind.
                for group in groups:
                    for pid in group_members(group):
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def settle(left, limit=5):
    """`left()` once it is empty, or after `limit` seconds."""
    deadline = time.monotonic() + limit
    while left() and time.monotonic() < deadline:
        time.sleep(0.05)
    return left()


if __name__ == "__main__":
    unittest.main()
