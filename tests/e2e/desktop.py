"""A private X desktop for one end-to-end test: Xvfb on a display number the
server picks itself (no TCP), openbox, optionally trayer, and the program
under test with its own HOME. Every process started here is ended on exit,
children of the program (WebKit's helpers) included."""

import fcntl
import json
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HEADLESS_BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "headless_browser.py")


def require_tool(test, present, why):
    """Skips `test` when a tool it needs is missing; in CI (CI=true), where
    scripts/setup installs every such tool, fails it instead."""
    if present:
        return
    if os.environ.get("CI") == "true":
        test.fail(why + " (CI)")
    test.skipTest(why)


def free_port():
    """A loopback port nobody uses right now, below the kernel's ephemeral
    range: no outgoing connection and no server bound to port 0 can take it
    before its user binds it, and a connection retried to it while nothing
    listens yet cannot end up connected to itself."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    while True:
        port = random.randrange(15000, max(ephemeral, 15001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def listening(port):
    """Whether a loopback server listens on that port, read from the kernel's
    socket tables (no connection is made)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def accepts(port):
    """Whether something listens on that loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Desktop:
    def __init__(self, program, env=None, tray=False, size="1280x800"):
        self.program = program
        self.extra_env = env or {}
        self.tray = tray
        self.size = size
        self.procs = []
        self.lines = queue.Queue()
        self.seen = []
        self.app = None

    # ---- set-up and clean-up ----
    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="nimbrel-e2e-")
        self.display = self.start_x_server()
        self.env = dict(os.environ)
        self.env.update({"DISPLAY": self.display, "HOME": self.home,
                         "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                         "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
                         "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
                         "XDG_RUNTIME_DIR": self.home, "NO_AT_BRIDGE": "1"})
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(self.extra_env)
        self.start(["openbox", "--sm-disable"])
        self.wait_until(lambda: self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).find("window id") >= 0,
                        "openbox")
        if self.tray:
            self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                        "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--transparent", "false"])
            self.wait_until(lambda: self.search(["--class", "trayer"]) != [], "trayer")
        return self

    def start_x_server(self):
        """Starts the X server; returns its display name."""
        return self.start_displayfd(
            ["Xvfb", "-screen", "0", self.size + "x24", "-nolisten", "tcp", "-noreset"], "Xvfb")

    def start_displayfd(self, argv, what):
        """Starts an X server that picks its own display number and writes
        it to the descriptor given by -displayfd."""
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen(argv + ["-displayfd", str(write_fd)], pass_fds=(write_fd,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(server)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError(what + " did not start")
                number += chunk
        return ":" + number.decode().strip()

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            self._end(p)
        if self.app is not None:
            self.app.stdout.close()
            self._err.close()
        shutil.rmtree(self.home, ignore_errors=True)
        return False

    @staticmethod
    def _end(p):
        """Ends a process started in a group of its own, and what is left in
        the group (WebKit's processes). The group is signalled only while the
        leader is not reaped: its id cannot be another test's then (process
        ids come round quickly on a busy machine)."""
        if p.poll() is not None:
            return
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 5
        # Waits for the exit without reaping, so the group id stays ours.
        while os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()

    def start(self, argv, stderr=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=stderr,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def start_webdriver(self):
        """Launches the program with its automation server on a free port and
        starts WebKitWebDriver attached to it; returns the driver's port. (A
        driver that launches the program itself gives it a port it freed a
        moment before, which another test can take meanwhile.)"""
        automation = free_port()
        self.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{automation}"
        try:
            self.launch()
        finally:
            del self.env["WEBKIT_INSPECTOR_SERVER"]
        # Read from the socket tables, so that the driver is the automation
        # server's only client.
        self.wait_until(lambda: self.app.poll() is not None or listening(automation),
                        "the program's automation server", timeout=30)
        if self.app.poll() is not None:
            raise AssertionError(f"the program ended ({self.app.returncode}); stderr: {self.stderr()[-2000:]}")
        self.automation = automation
        self.webdriver = None
        return self.restart_webdriver()

    def restart_webdriver(self):
        """Starts WebKitWebDriver attached to the program's automation server,
        ending the one before if any (its session with it); returns the
        driver's port."""
        if self.webdriver is not None:
            self._end(self.webdriver)
            self.procs.remove(self.webdriver)
        port = free_port()
        with open(os.path.join(self.home, "webdriver.err"), "ab") as log:
            self.webdriver = self.start(["WebKitWebDriver", f"--port={port}",
                                         f"--target=127.0.0.1:{self.automation}"], stderr=log)
        self.wait_until(lambda: accepts(port), "WebKitWebDriver", timeout=15)
        return port

    # ---- the program ----
    def store_session(self, email="ada@example.com", name="Ada Lovelace"):
        """A session bus and keyring holding a fresh session, as on a
        signed-in user's desktop: the program then starts signed in."""
        session_bus_with_keyring(self)
        record = json.dumps({"refresh_token": "e2e-refresh-token", "email": email, "name": name,
                             "verified_at": int(time.time())})
        subprocess.run(["secret-tool", "store", "--label=Nimbrel", "service", "Nimbrel", "key", "session"],
                       input=record, env=self.env, text=True, check=True, capture_output=True, timeout=30)

    def launch(self, args=()):
        self.app = subprocess.Popen([self.program, *args], env=self.env, stdout=subprocess.PIPE,
                                    stderr=self._stderr_file(),
                                    start_new_session=True, text=True)
        self.procs.append(self.app)
        threading.Thread(target=self._read, daemon=True).start()
        return self.app

    def _stderr_file(self):
        self._err = open(os.path.join(self.home, "app.err"), "wb")
        return self._err

    def _read(self):
        for line in self.app.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, line, timeout=20):
        """Waits for the program to print `line` (lines seen earlier count)."""
        if line in self.seen:
            return
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the program did not print {line!r}; it printed {self.seen}; "
                                     f"stderr: {self.stderr()[-2000:]}")
            try:
                got = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(got)
            if got == line:
                return

    def drain(self):
        """Every line the program printed so far."""
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return self.seen

    def stderr(self):
        return self._text(os.path.join(self.home, "app.err"))

    def driver_stderr(self):
        return self._text(os.path.join(self.home, "webdriver.err"))

    @staticmethod
    def _text(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ---- looking at the desktop ----
    def run(self, argv, check=False):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} failed: {r.stderr}")
        return r.stdout

    def search(self, args):
        # xdotool gives up with an X error (and no result) when a window
        # vanishes while it walks the tree; such a search is made again.
        for _ in range(5):
            r = subprocess.run(["xdotool", "search", *args], env=self.env, capture_output=True, text=True, timeout=20)
            if "X Error" not in r.stderr:
                break
        return [int(x) for x in r.stdout.split()]

    def by_role(self, role):
        """Our windows whose WM_WINDOW_ROLE (the label) is `role`."""
        found = []
        for wid in self.search(["--name", "."]):
            if f'WM_WINDOW_ROLE(STRING) = "{role}"' in self.run(["xprop", "-id", str(wid), "WM_WINDOW_ROLE"]):
                found.append(wid)
        return found

    def map_state(self, wid):
        for line in self.run(["xwininfo", "-id", str(wid)]).splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def geometry(self, wid):
        info = {}
        for line in self.run(["xwininfo", "-id", str(wid)]).splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    info[key] = int(line.split(":", 1)[1])
        return (info.get("Absolute upper-left X"), info.get("Absolute upper-left Y"), info.get("Width"),
                info.get("Height"))

    def close(self, wid):
        """Alt+F4 on the window, as a user closes it (openbox sends
        WM_DELETE_WINDOW); again when the key reached the window manager
        before the window had the focus."""
        for _ in range(10):
            self.run(["xdotool", "windowactivate", "--sync", str(wid)])
            self.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
            try:
                self.wait_until(lambda: self.map_state(wid) != "IsViewable", "the window closed", timeout=3)
                return
            except AssertionError:
                pass
        raise AssertionError(f"window {wid} stayed open")

    def screenshot(self, path):
        self.run(["import", "-window", "root", path], check=True)

    @staticmethod
    def wait_until(predicate, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")


def default_browser(d):
    """Makes headless_browser.py the desktop's handler of http and https."""
    apps = os.path.join(d.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "nimbrel-e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Headless browser\nNoDisplay=true\n"
                f"Exec={sys.executable} {HEADLESS_BROWSER} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(d.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(d.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=nimbrel-e2e-browser.desktop\n"
                "x-scheme-handler/https=nimbrel-e2e-browser.desktop\n")


def session_bus_with_keyring(d):
    """A private session bus and a fresh gnome-keyring, unlocked, owning the
    secrets name before the program starts."""
    bus = os.path.join(d.home, "bus")
    d.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}"])
    Desktop.wait_until(lambda: os.path.exists(bus), "the session bus")
    d.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
    keyring = d.start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                      stdin=subprocess.PIPE)
    keyring.stdin.write(b"e2e-password")
    keyring.stdin.close()

    def owned():
        out = d.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"])
        return "boolean true" in out

    Desktop.wait_until(owned, "the keyring on the session bus", timeout=60)


def run_lock_free(path):
    """Whether scripts/run's lock file at `path` can be taken now, the way
    scripts/run takes it; no file is a free lock."""
    if not os.path.exists(path):
        return True
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


def pss_kib(pid):
    """Proportional set size of a process, KiB (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
