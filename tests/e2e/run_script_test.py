"""scripts/run's ways out, on a throw-away copy of the checkout where
`cmake` and scripts/setup are stand-ins (a build that takes as long as the
case needs, then a program that quits on SIGTERM, SIGINT or SIGHUP) and the
real identity stand-in runs on a free loopback port. On every way out the
status is the one scripts/run promises, nothing it started still runs, its
lock on build-local/ is free and the temporary folder is empty."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from desktop import run_lock_free

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")

FAKE_CMAKE = textwrap.dedent("""\
    #!/usr/bin/env bash
    # Configure writes the cache scripts/run reads; the build takes
    # $FAKE_BUILD_SECS, fails when $FAKE_BUILD_FAIL is set, or writes the program.
    if [ "$1" != --build ]; then
      mkdir -p build-local
      # A line ending in CR LF when $FAKE_CACHE_CR is set.
      printf 'NIMBREL_OAUTH_CLIENT_ID:STRING=%s%s\n' "${FAKE_CLIENT_ID-client}" "${FAKE_CACHE_CR:+$(printf '\\r')}" \
        > build-local/CMakeCache.txt
      exit 0
    fi
    echo "[fake] building" >&2
    sleep "${FAKE_BUILD_SECS:-0}"
    [ -z "${FAKE_BUILD_FAIL:-}" ] || exit 2
    cp "$FAKE_PROGRAM_SOURCE" build-local/nimbrel
    chmod +x build-local/nimbrel
    """)

FAKE_PROGRAM = f"#!{sys.executable}\n" + textwrap.dedent("""\
    # Quits with 0 on the first SIGTERM, SIGINT or SIGHUP; "exit N" in
    # $FAKE_PROGRAM ends it at once with N.
    import ctypes, os, signal, sys
    mode = os.environ.get("FAKE_PROGRAM", "")
    if os.environ.get("FAKE_PROGRAM_NAME"):
        # The process name that /proc shows (PR_SET_NAME).
        ctypes.CDLL(None).prctl(15, os.environ["FAKE_PROGRAM_NAME"].encode(), 0, 0, 0)
    if mode.startswith("exit "):
        sys.exit(int(mode[5:]))
    def quit(*_):
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        sys.exit(0)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, quit)
    print("[fake] program up", flush=True)
    while True:
        signal.pause()
    """)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_session(sid):
    """The live processes of session `sid` (scripts/run runs as its leader)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", errors="replace") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", errors="replace") as f:
                command = f.read().replace("\0", " ")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == sid:
            found.append((int(entry), command))
    return found


class Checkout:
    """A copy of what scripts/run uses, with its own home and temporary folder."""

    def __init__(self, **env):
        self.dir = tempfile.mkdtemp(prefix="nimbrel-run-")
        root = os.path.join(self.dir, "repo")
        os.makedirs(os.path.join(root, "scripts"))
        os.makedirs(os.path.join(root, "build"))
        shutil.copy(os.path.join(ROOT, "scripts", "run"), os.path.join(root, "scripts", "run"))
        shutil.copytree(os.path.join(ROOT, "tools", "identity_stub"), os.path.join(root, "tools", "identity_stub"))
        with open(os.path.join(root, "build", "CMakeCache.txt"), "w") as f:
            f.write("NIMBREL_IDENTITY_URL:STRING=https://identity.example.invalid\n")
        fakes = os.path.join(self.dir, "bin")
        os.makedirs(fakes)
        for path, text in ((os.path.join(fakes, "cmake"), FAKE_CMAKE),
                           (os.path.join(root, "scripts", "setup"), "#!/bin/sh\n"),
                           (os.path.join(self.dir, "program"), FAKE_PROGRAM)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.root = root
        self.tmp = os.path.join(self.dir, "tmp")
        home = os.path.join(self.dir, "home")
        os.makedirs(self.tmp)
        os.makedirs(home)
        # This interpreter comes first on PATH, so the stand-in runs on it too.
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TMPDIR=self.tmp,
                        PATH=os.pathsep.join((fakes, os.path.dirname(sys.executable), os.environ["PATH"])), NIMBREL_STAND_IN_PORT=str(free_port()),
                        FAKE_PROGRAM_SOURCE=os.path.join(self.dir, "program"))
        self.env.update(env)
        self.run = None

    def start(self):
        self.run = subprocess.Popen([os.path.join(self.root, "scripts", "run")], env=self.env, cwd=self.dir,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    start_new_session=True)
        self.output = ""
        return self.run

    def wait_for(self, text):
        while text not in self.output:
            line = self.run.stdout.readline()
            if not line:
                raise AssertionError(f"scripts/run ended before {text!r}: {self.output}")
            self.output += line

    def finish(self):
        """scripts/run's status, once it has ended (generous hang guard)."""
        self.output += self.run.communicate(timeout=60)[0]
        return self.run.returncode

    def lock_free(self):
        return run_lock_free(os.path.join(self.root, "build-local", "run.lock"))

    def left_running(self):
        # The stand-in may take a moment to go after its SIGTERM.
        deadline = time.monotonic() + 10
        while in_session(self.run.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        return in_session(self.run.pid)

    def close(self):
        if self.run:
            for pid, _ in in_session(self.run.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


class RunScript(unittest.TestCase):
    def checkout(self, **env):
        c = Checkout(**env)
        self.addCleanup(c.close)
        return c

    def assert_clean(self, c):
        self.assertEqual(c.left_running(), [], c.output)
        self.assertEqual(os.listdir(c.tmp), [], c.output)
        self.assertTrue(c.lock_free(), "the lock on build-local/ outlived scripts/run")

    def test_a_signal_while_building_ends_the_build_with_the_run(self):
        # A SIGTERM to scripts/run alone, Ctrl+C at the terminal (its whole
        # process group), a closed terminal: the build stops, the lock is
        # let go, and a next scripts/run is not told a build is under way.
        for sig, to_group in ((signal.SIGTERM, False), (signal.SIGINT, True), (signal.SIGINT, False),
                              (signal.SIGHUP, True)):
            with self.subTest(signal=sig.name, group=to_group):
                c = self.checkout(FAKE_BUILD_SECS="60")
                run = c.start()
                c.wait_for("[fake] building")
                (os.killpg if to_group else os.kill)(run.pid, sig)
                # 128 + the signal's number, or ended by the signal itself.
                self.assertIn(c.finish(), (128 + sig, -sig), c.output)
                self.assert_clean(c)

    def test_a_signal_as_the_build_starts_ends_it(self):
        # A setsid that takes a moment before the build's session is made
        # widens the moment between the step's start and its session; a
        # SIGTERM to scripts/run alone then must not wait for the build.
        c = self.checkout(FAKE_BUILD_SECS="60")
        with open(os.path.join(c.dir, "bin", "setsid"), "w") as f:
            f.write('#!/bin/sh\ncase "$*" in *--build*) echo "[fake] making the session"; sleep 0.3 ;; esac\n'
                    'exec /usr/bin/setsid "$@"\n')
        os.chmod(os.path.join(c.dir, "bin", "setsid"), 0o755)
        run = c.start()
        c.wait_for("[fake] making the session")
        os.kill(run.pid, signal.SIGTERM)
        self.assertIn(c.finish(), (143, -signal.SIGTERM), c.output)
        self.assertNotIn("[fake] building", c.output)
        self.assert_clean(c)

    def test_a_signal_while_the_program_runs_quits_it_with_status_0(self):
        # A program whose name holds what ends a name in /proc/PID/stat and
        # a line break is watched as any other.
        for sig, to_group, name in ((signal.SIGTERM, False, ""), (signal.SIGINT, True, ""), (signal.SIGHUP, False, ""),
                                    (signal.SIGTERM, False, "a) Z\nb")):
            with self.subTest(signal=sig.name, group=to_group, name=name):
                c = self.checkout(FAKE_PROGRAM_NAME=name)
                run = c.start()
                c.wait_for("[fake] program up")
                (os.killpg if to_group else os.kill)(run.pid, sig)
                self.assertEqual(c.finish(), 0, c.output)
                self.assert_clean(c)

    def test_the_stand_in_takes_the_configured_client_id_whatever_it_holds(self):
        # Ids that look like options, a cache whose lines end in CR LF, and
        # values as CMake writes and reads them: one ending in white space
        # in single quotes, white space after one dropped.
        for written, client_id, cr in (("-x", "-x", ""), ("--port=1", "--port=1", ""), ("an id", "an id", "1"),
                                       ("client", "client", "1"), ("'an id \t'", "an id \t", ""), ("padded \t ", "padded", "1")):
            with self.subTest(written=written, cr=bool(cr)):
                c = self.checkout(FAKE_CLIENT_ID=written, FAKE_CACHE_CR=cr)
                c.start()
                c.wait_for("[fake] program up")
                port = c.env["NIMBREL_STAND_IN_PORT"]
                # The stand-in answers a request from its client with a
                # redirect to the program's callback, which is not followed.
                opener = urllib.request.build_opener(type("Stay", (urllib.request.HTTPRedirectHandler,),
                                                          {"redirect_request": lambda *_: None}))
                answers = {}
                for sent in (client_id, client_id + "-other"):
                    query = urllib.parse.urlencode({"client_id": sent, "response_type": "code", "code_challenge": "c",
                                                    "code_challenge_method": "S256",
                                                    "redirect_uri": "http://127.0.0.1:1/callback"})
                    try:
                        with opener.open(f"http://127.0.0.1:{port}/oauth/authorize?{query}", timeout=10) as r:
                            answers[sent] = r.status
                    except urllib.error.HTTPError as e:
                        answers[sent] = e.code
                self.assertEqual(answers, {client_id: 302, client_id + "-other": 400}, c.output)
                os.kill(c.run.pid, signal.SIGTERM)
                self.assertEqual(c.finish(), 0, c.output)
                self.assert_clean(c)

    def test_the_identity_address_is_read_from_build_as_cmake_reads_it(self):
        # Deployed (build/ built and run) only for an address that is not the
        # placeholder, in any form of line CMake reads.
        cases = (("", False), ("NIMBREL_IDENTITY_URL:STRING=https://id.example.com\r\n", True),
                 ('"NIMBREL_IDENTITY_URL":STRING=https://id.example.com\n', True),
                 ("  NIMBREL_IDENTITY_URL=https://id.example.com", True),
                 ("NIMBREL_IDENTITY_URL:STRING=https://id.example.com\nNIMBREL_IDENTITY_URL:STRING=https://x.invalid\n", False),
                 ("NIMBREL_IDENTITY_URL_X:STRING=https://id.example.com\n", False), (None, False))
        for cache, deployed in cases:
            with self.subTest(cache=cache):
                c = self.checkout()
                path = os.path.join(c.root, "build", "CMakeCache.txt")
                os.remove(path)
                if cache is None:
                    os.makedirs(path)
                else:
                    with open(path, "w", newline="") as f:
                        f.write(cache)
                run = c.start()
                c.wait_for("[run] Configuring the build in ")
                c.wait_for("\n")
                self.assertEqual("Configuring the build in build/ " in c.output, deployed, c.output)
                if deployed:
                    run.kill()
                    c.finish()
                else:
                    c.wait_for("[fake] program up")
                    os.kill(run.pid, signal.SIGTERM)
                    self.assertEqual(c.finish(), 0, c.output)
                    self.assert_clean(c)

    def test_a_burst_of_signals_as_the_stand_in_starts_ends_the_run_once_and_stops_it(self):
        # Signals to scripts/run alone, TERM and HUP by turns, from the moment
        # the stand-in runs until scripts/run has ended: one of them ends the
        # run, and the next ones must not cut short what stops the stand-in.
        for _ in range(8):
            c = self.checkout()
            run = c.start()
            c.wait_for("[fake] building")
            deadline = time.monotonic() + 30
            while not any("identity_stub" in command for _, command in in_session(run.pid)):
                self.assertLess(time.monotonic(), deadline, c.output)
                time.sleep(0.005)
            # Both at once, so that both are pending when scripts/run next
            # looks (it waits for its poll's `sleep`); pairs a millisecond
            # apart: an unpaced flood makes bash nest its traps until its
            # stack runs out.
            for _ in range(1000):
                if run.poll() is not None:
                    break
                try:
                    os.kill(run.pid, signal.SIGTERM)
                    os.kill(run.pid, signal.SIGHUP)
                except ProcessLookupError:
                    break
                time.sleep(0.001)
            self.assertIn(c.finish(), (128 + signal.SIGTERM, 128 + signal.SIGHUP), c.output)
            self.assert_clean(c)

    def test_every_other_way_out_has_its_status_and_leaves_nothing(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = [
            ("the program quits itself", {"FAKE_PROGRAM": "exit 0"}, 0),
            ("the program fails", {"FAKE_PROGRAM": "exit 3"}, 3),
            ("the build fails", {"FAKE_BUILD_FAIL": "1"}, 2),
            ("the port is taken", {"NIMBREL_STAND_IN_PORT": str(taken.getsockname()[1])}, 1),
            ("a bad port", {"NIMBREL_STAND_IN_PORT": "80"}, 2),
            # 2^64 + 8787: read as 8787 where bash's arithmetic wraps around.
            ("a port past what bash counts", {"NIMBREL_STAND_IN_PORT": "18446744073709560403"}, 2),
        ]
        for name, env, status in cases:
            with self.subTest(name):
                c = self.checkout(**env)
                c.start()
                self.assertEqual(c.finish(), status, c.output)
                self.assert_clean(c)

    def test_a_second_run_while_the_first_builds_says_so(self):
        c = self.checkout(FAKE_BUILD_SECS="60")
        first = c.start()
        c.wait_for("[fake] building")
        second = subprocess.run([os.path.join(c.root, "scripts", "run")], env=c.env, cwd=c.dir,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((second.returncode, second.stdout, second.stderr),
                         (0, "[run] Nimbrel is being built by another scripts/run; wait for it to start.\n", ""))
        os.kill(first.pid, signal.SIGTERM)
        self.assertIn(c.finish(), (143, -signal.SIGTERM), c.output)
        self.assert_clean(c)


if __name__ == "__main__":
    unittest.main()
