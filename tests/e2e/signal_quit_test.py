"""A signal ends the program as Quit does: the real program (the test-only
build, signed in) with a coding agent whose turn is under way and that does
not end at the end of its input, a hidden agent sign-in whose login program
waits for a user who never comes, and a shell command of the agent loop that
would run for long. `kill -TERM` to the program alone: the program ends
within a few seconds with status 0, and no process of the agent's or the
login program's process group is left, nor the agent's descendant in a
session of its own on a pseudo-terminal that holds the agent's output, nor
the command or its grandchild that moved to a group of its own. Both
stand-ins start a helper of their own in their group. `kill -KILL` instead:
the agent, the login program and the command themselves still end (their
parent-death signal). A SIGTERM while a returning user's start notice still
shows quits with status 0 as well, and so does one while the program is
still being built, one while the agent loop waits for the model's answer,
and a signal after signal until it has ended."""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from desktop import Desktop, session_bus_with_keyring
from signed_in_program import STUB, signed_in_program, signed_in_session, sse, tool_call

PROGRAM = sys.argv.pop(1)

# The stand-in coding agent, shared with the unit tests of agent turns.
AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support", "stubborn_agent.py")

LOGIN = '''#!/bin/sh
# The login program: a helper in its group, then waits for the user.
sleep 1000 &
echo "$$ $!" > "$NIMBREL_E2E_MARKS/login.tmp"
mv "$NIMBREL_E2E_MARKS/login.tmp" "$NIMBREL_E2E_MARKS/login"
wait
'''

# The agent loop's shell command: a grandchild that moves to a group of its
# own in the command's session, then the command waits.
COMMAND = (
    'python3 -c "import os, time; os.setpgid(0, 0); '
    "open(os.environ['NIMBREL_E2E_MARKS'] + '/moved.tmp', 'w').write(str(os.getpid())); "
    "os.rename(os.environ['NIMBREL_E2E_MARKS'] + '/moved.tmp', os.environ['NIMBREL_E2E_MARKS'] + '/moved'); "
    'time.sleep(1000)" &\n'
    'while [ ! -s "$NIMBREL_E2E_MARKS/moved" ]; do sleep 0.05; done\n'
    'echo $$ > "$NIMBREL_E2E_MARKS/command.tmp"; mv "$NIMBREL_E2E_MARKS/command.tmp" "$NIMBREL_E2E_MARKS/command"\n'
    "exec sleep 1000\n")

HOOK_EVENTS = """
  window.__e2e_events = [];
  const previous = window.__nimbrel_event;
  window.__nimbrel_event = function (name, value) {
    window.__e2e_events.push({ name, value });
    return previous.apply(this, arguments);
  };"""
SEND = """
  const [cmd, args] = arguments;
  window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args }).catch(() => {});
  return null;"""


def process_runs(pid):
    return process_state(pid) not in ("Z", None)


def process_stats():
    """Each process's number and the fields of its /proc stat after the name."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                yield int(name), f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue


def group_members(pgid):
    """The processes of a group that still run (a zombie runs nothing)."""
    return [pid for pid, fields in process_stats() if int(fields[2]) == pgid and fields[0] != "Z"]


class SignalQuit(unittest.TestCase):
    def test_sigterm_quits_and_ends_the_agent_the_waiting_login_and_the_command(self):
        with self.agent_and_login() as (s, groups, others):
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
            self.assertEqual(settle(lambda: [p for p in others.values() if process_runs(p)]), [],
                             f"of {others}, these outlived the program")

    def test_sigkill_still_ends_the_agent_the_login_program_and_the_command(self):
        # Killed outright, the program runs no exit hook: the parent-death
        # signal ends the programs it started (their own helpers are theirs).
        with self.agent_and_login() as (s, groups, others):
            os.kill(s.d.app.pid, signal.SIGKILL)
            s.d.app.wait(timeout=20)
            self.assertEqual(settle(lambda: [p for p in groups + [others["command"]] if process_runs(p)]), [],
                             "the agent, the login program or the command outlived the killed program")

    def assert_quits_on_sigterm(self, app, log):
        """SIGTERM to the program: it ends with status 0 within 30 s and none
        of the processes it had started outlives it; `log` gives its output."""
        started = children_of(app.pid)
        self.assertTrue(started, "the program's WebKit processes")
        os.kill(app.pid, signal.SIGTERM)
        try:
            status = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail(f"the program still runs 30 s after SIGTERM: {log()}")
        self.assertEqual(status, 0, log())
        self.assertEqual(settle(lambda: [c for c in started if process_runs(c)]), [],
                         f"of the program's processes {started}, these outlived it")

    def test_sigterm_right_after_a_shake_opens_the_overlay_quits(self):
        # The shake's sequence (capture, encoding, the selection's copy) is
        # still running when the signal comes; a few rounds, as it may end
        # at any point of it.
        for round in range(3):
            with self.subTest(round=round), signed_in_program(PROGRAM, []) as s:
                s.overlay_after_shake(640, 400)
                self.assert_quits_on_sigterm(s.d.app, s.program_log)

    def test_sigterm_while_the_start_notice_shows_quits(self):
        # A returning user's signed-in start shows its notice for a few
        # seconds. A SIGTERM meanwhile ends the loop with the notice's window
        # still open; it is closed as the program ends, after the core is gone.
        stub = subprocess.Popen([sys.executable, STUB, "--port", "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        try:
            identity = stub.stdout.readline().strip().split(" ", 1)[1]
            with Desktop(PROGRAM, env={"NIMBREL_E2E_IDENTITY_URL": identity}) as d:
                session_bus_with_keyring(d)
                signed_in_session(d, identity)

                def shown(label):
                    return lambda: any(d.map_state(w) == "IsViewable" for w in d.by_role(label))

                def quits_on_sigterm():
                    self.assert_quits_on_sigterm(d.app, lambda: d.stderr()[-3000:])

                # The first start welcomes the user; the next one is a return.
                d.launch()
                d.wait_until(shown("welcome"), "the welcome window: " + d.stderr()[-2000:], timeout=60)
                quits_on_sigterm()
                d.launch()
                d.wait_until(shown("toast"), "the start's notice: " + d.stderr()[-2000:], timeout=60)
                quits_on_sigterm()
        finally:
            stub.terminate()
            stub.wait(timeout=10)
            stub.stdout.close()

    def test_sigterm_while_the_agent_loop_waits_for_the_model_quits(self):
        # The model has the agent loop's request and has not answered: the
        # exit stops the request rather than waiting for the answer.
        with signed_in_program(PROGRAM, [[sse({"content": "never sent"})]]) as s:
            s.driver.script(SEND, "agent_query", {"prompt": "Hello"})
            s.model.wait_for(1, s.program_log)
            self.assert_quits_on_sigterm(s.d.app, s.program_log)

    def test_sigterm_in_start_up_and_through_the_exit_quits(self):
        # Moments outside the shell's loop: while the program is still being
        # built (its data folder not yet taken, no window), and one signal
        # after another from the first until the program has ended (the
        # threads' joins and the libraries' clean-up come after the loop).
        def before_the_shell(d):
            d.launch()
            d.wait_until(lambda: d.app.poll() is not None or catches_sigterm(d.app.pid),
                         "the program catching SIGTERM", timeout=60)
            self.assertFalse(os.path.exists(os.path.join(d.env["XDG_CONFIG_HOME"], "nimbrel", "nimbrel.lock")),
                             "SIGTERM is caught only once the data folder is taken")
            os.kill(d.app.pid, signal.SIGTERM)

        def again_and_again(d):
            d.launch()
            d.wait_until(lambda: any(d.map_state(w) == "IsViewable" for w in d.by_role("welcome")),
                         "the welcome window: " + d.stderr()[-2000:], timeout=60)
            deadline = time.monotonic() + 30
            while d.app.poll() is None and time.monotonic() < deadline:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(d.app.pid, signal.SIGTERM)
                time.sleep(0.002)

        for moment in (before_the_shell, again_and_again):
            with self.subTest(moment=moment.__name__), Desktop(PROGRAM) as d:
                moment(d)
                try:
                    status = d.app.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail(f"the program still runs 30 s after SIGTERM: {d.stderr()[-3000:]}")
                self.assertEqual(status, 0, d.stderr()[-3000:])
                self.assertEqual(settle(lambda: group_members(d.app.pid)), [],
                                 "a process the program started outlived it")

    @contextlib.contextmanager
    def agent_and_login(self):
        """The signed-in program with the agent's turn under way, the hidden
        sign-in waiting and the shell command running; yields the session,
        the two groups and the other processes by name."""
        with tempfile.TemporaryDirectory() as folder:
            bin_dir, marks = os.path.join(folder, "bin"), os.path.join(folder, "marks")
            os.makedirs(bin_dir)
            os.makedirs(marks)
            with open(AGENT) as f:
                agent = f.read()
            for name, text in (("codex-acp", agent), ("codex", LOGIN)):
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(bin_dir, name), 0o755)
            env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "NIMBREL_E2E_MARKS": marks}
            groups, others = [], {}
            replies = [[sse({"tool_calls": [tool_call(0, "run_command",
                                                      {"program": "sh", "args": ["-c", COMMAND]})]})]]
            try:
                with signed_in_program(PROGRAM, replies, held=False, env=env) as s:
                    d, driver = s.d, s.driver
                    # The agent loop's shell command, once the user approves it.
                    driver.script(HOOK_EVENTS)
                    driver.script(SEND, "agent_query", {"prompt": "Run the command"})
                    d.wait_until(lambda: approvals(driver), "the command's approval question", timeout=60)
                    [question] = approvals(driver)
                    self.assertEqual(driver.invoke("approve_tool_call", {"callId": question["call_id"]}),
                                     {"ok": None})
                    d.wait_until(lambda: os.path.exists(os.path.join(marks, "command")), "the command", timeout=60)
                    for name in ("command", "moved"):
                        with open(os.path.join(marks, name)) as f:
                            others[name] = int(f.read().split()[0])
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
                    with open(os.path.join(marks, "agent")) as f:
                        others["agent's terminal"] = int(f.read().split()[2])
                    self.assertTrue(all(group_members(g) for g in groups))
                    self.assertTrue(all(process_runs(p) for p in others.values()), others)
                    yield s, groups, others
            finally:
                # Whatever a failed run left behind.
                for pid in [m for g in groups for m in group_members(g)] + list(others.values()):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass


def children_of(pid):
    """The processes whose parent is `pid` (its WebKit processes and others)."""
    return [child for child, fields in process_stats() if int(fields[1]) == pid]


def catches_sigterm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(line for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(int(caught.split()[1], 16) & (1 << (signal.SIGTERM - 1)))


def approvals(driver):
    return [e["value"] for e in driver.script("return window.__e2e_events")
            if e["name"] == "approval-required" and e["value"]["tool"] == "run_command"]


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
