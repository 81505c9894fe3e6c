"""The real program signed in on a private desktop, for the end-to-end tests
of its heavy flows: the test-only build (identity and model addresses from
the environment), a session in a private keyring whose refresh the stand-in
identity service answers, a model on loopback over https with a throw-away
CA, WebKitWebDriver on the program's first page (whose bridge calls commands
as a page does), and `zenity --entry` windows as targets."""

import base64
import contextlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from desktop import Desktop, session_bus_with_keyring
from xtest_shake import shake_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness_client import sse  # noqa: E402,F401  (for the tests' replies)

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "..", "tools", "identity_stub", "identity_stub.py")


def make_certificates(folder):
    """A throw-away CA and a certificate for 127.0.0.1 signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Nimbrel e2e CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return (os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


def tool_call(index, name, args):
    return {"index": index, "id": f"call_{name}_{index}", "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}


class LoopbackModel:
    """The managed model service's chat endpoint over https on 127.0.0.1.
    Each request is kept; its reply waits until the test lets it go (or at
    once when `held` is false). Its speech-to-text endpoint keeps each body
    in `transcriptions` and answers `transcript`."""

    def __init__(self, cert, key, replies, held=True):
        self.replies = replies
        self.requests = []
        self.transcriptions = []
        self.transcript = "What is on my screen?"
        self.arrived = threading.Condition()
        self.gates = [threading.Event() for _ in replies]
        if not held:
            for gate in self.gates:
                gate.set()
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path.endswith("/stt"):
                    with model.arrived:
                        model.transcriptions.append(body)
                        model.arrived.notify_all()
                    answer = json.dumps({"text": model.transcript}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)
                    return
                with model.arrived:
                    index = len(model.requests)
                    model.requests.append((self.path, body))
                    model.arrived.notify_all()
                if index < len(model.gates):
                    model.gates[index].wait(120)
                    pieces = model.replies[index]
                else:
                    pieces = [sse({"content": "out of replies"})]
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.end_headers()
                    for piece in pieces + ["data: [DONE]\n\n"]:
                        self.wfile.write(piece.encode())
                    self.wfile.flush()
                except OSError:
                    pass  # a stopped run drops its request

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_port}/api"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for(self, count, why=lambda: "", timeout=60):
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(f"the model was asked {len(self.requests)} times, not {count}: {why()}")

    def images(self):
        """Every distinct picture the model received, in order, as JPEG bytes."""
        seen = []
        for _, body in self.requests:
            for message in body["messages"]:
                content = message.get("content")
                for part in content if isinstance(content, list) else []:
                    if part.get("type") == "image_url":
                        data = base64.b64decode(part["image_url"]["url"].split(",", 1)[1])
                        if data not in seen:
                            seen.append(data)
        return seen

    def close(self):
        for gate in self.gates:
            gate.set()
        self.server.shutdown()
        self.server.server_close()


class WebDriver:
    """The few W3C WebDriver calls the test needs, against WebKitWebDriver;
    the session's page is the program's first window."""

    CALL = """
      const [cmd, args, done] = arguments;
      window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args }).then(
        (reply) => done({ ok: typeof reply === 'string' && reply !== '' ? JSON.parse(reply) : null }),
        (error) => done({ err: String(error && error.message !== undefined ? error.message : error) }));"""

    def __init__(self, url, restart):
        """`restart`: starts the driver afresh and returns its address, for
        `attached`."""
        self.url = url
        self.restart = restart
        self.last_answer = "none"
        self.answers = []
        self.seen = set()
        self.started = time.monotonic()
        self.renewals = 0
        self._open()

    def _open(self):
        """A new session. A driver that does not answer in time, or a program
        that cannot give one yet (its last session still being torn down),
        leaves none: `attached` reads that as a lost session."""
        self.session = None
        self.opened = time.monotonic()
        try:
            self.session = self._send("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "nimbrel"}}}, timeout=30)["sessionId"]
            self._send("POST", f"/session/{self.session}/timeouts", {"script": 30000})
        except OSError as e:
            self._answered(f"no answer in 30 s to a new session ({e})")
        except AssertionError as e:
            if "session not created" not in str(e):
                raise
            self._answered(str(e))

    def attached(self):
        """Whether the program's page has loaded, for the first wait. WebKit
        ends the automation session whenever the program's network process
        goes (it replaces one that does not answer in time, as on a busy
        machine), though the program runs on (and loads again a page whose load
        went with it): the driver then
        says "invalid session id", or does not answer at all. A driver
        started afresh attaches to the same program (at most three times).
        So does one whose window has shown no address for 10 s: whether a
        new session sees the page tells a blank window from a session that
        lost track of it."""
        if self.session is not None and self.page_ready():
            return True
        lost = self.session is None or "invalid session id" in self.last_answer or \
            self.last_answer.startswith("no answer") or \
            (self.last_answer.startswith("at ,") and time.monotonic() - self.opened > 10)
        if lost and self.renewals < 3:
            self.renewals += 1
            print(f"[e2e] attaching a new driver; the last one answered: {self.last_answer}", file=sys.stderr)
            self.url = self.restart()
            self._open()
        return False

    def _send(self, method, path, body=None, timeout=90):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def page_ready(self):
        """Whether the program's page has loaded; a page still being
        navigated to answers scripts with an error, read here as not yet."""
        try:
            url = self._send("GET", f"/session/{self.session}/url", timeout=10)
            self._answered(f"at {url}")
            state = self.script("return document.readyState", timeout=10)
            self._answered(f"at {url}, document {state}")
            return url.startswith("nimbrel://localhost/") and state == "complete"
        except AssertionError as e:
            self._answered(str(e))
        except OSError as e:
            self._answered(f"no answer in 10 s ({e})")
        return False

    def _answered(self, answer):
        """Keeps the driver's answers while the page loads, each new one with
        when it came, for a failure to show how the wait went."""
        if answer not in self.seen:
            self.seen.add(answer)
            self.answers.append(f"{time.monotonic() - self.started:.1f}s {answer}")
        self.last_answer = answer

    def windows(self):
        """Every browsing context the session knows, with its address, for
        a failure report."""
        found = []
        try:
            for handle in self._send("GET", f"/session/{self.session}/window/handles", timeout=10):
                self._send("POST", f"/session/{self.session}/window", {"handle": handle}, timeout=10)
                found.append((handle, self._send("GET", f"/session/{self.session}/url", timeout=10)))
        except (AssertionError, OSError) as e:
            found.append(str(e))
        return found

    def script(self, source, *args, timeout=90):
        return self._send("POST", f"/session/{self.session}/execute/sync", {"script": source, "args": list(args)},
                          timeout)

    def invoke(self, command, args=None):
        """A command called from the page, as the page's bridge calls it."""
        return self._send("POST", f"/session/{self.session}/execute/async",
                          {"script": self.CALL, "args": [command, args or {}]})

    def post(self, command, args=None):
        """A command called from the page without waiting for its answer."""
        self.script("window.webkit.messageHandlers.nimbrel.postMessage({cmd: arguments[0], args: arguments[1]});"
                    " return null;", command, args or {})

    def use_window(self, label):
        """Makes the window with that label the one the page calls come from."""
        for handle in self._send("GET", f"/session/{self.session}/window/handles"):
            self._send("POST", f"/session/{self.session}/window", {"handle": handle})
            if self.script("return window.__NIMBREL_LABEL__") == label:
                return
        raise AssertionError(f"no window {label!r} among the driver's browsing contexts")

    def quit(self):
        try:
            self._send("DELETE", f"/session/{self.session}")
        except (AssertionError, OSError):
            pass


def signed_in_session(d, identity):
    """A session in the private keyring, and the identity service answering
    its refresh grant, so the program starts signed in."""
    reply = {"access_token": "at_e2e", "refresh_token": "rt_e2e", "token_type": "Bearer", "expires_in": 3600}
    script = json.dumps({"method": "POST", "path": "/oauth/token", "status": 200, "json": reply, "times": -1})
    urllib.request.urlopen(urllib.request.Request(identity + "/_stub/script", data=script.encode(), method="POST",
                                                  headers={"Content-Type": "application/json"}), timeout=10).close()
    session = {"refresh_token": "rt_e2e", "email": "ada@example.com", "name": "Ada Lovelace",
               "verified_at": int(time.time())}
    subprocess.run(["secret-tool", "store", "--label=Nimbrel", "service", "Nimbrel", "key", "session"],
                   input=json.dumps(session), text=True, env=d.env, check=True, timeout=30)


class Session:
    """What a test works with: the desktop `d`, the `driver`, the `model`,
    the data folder and the program's standard error."""

    def __init__(self, d, driver, model):
        self.d = d
        self.driver = driver
        self.model = model
        self.data = os.path.join(d.env["XDG_CONFIG_HOME"], "nimbrel")
        self.pipes = []

    def program_log(self):
        return self.d.stderr()[-3000:]

    def zenity_entry(self, title, at):
        """A `zenity --entry` window at `at`, focused: (process, window)."""
        d = self.d
        entry = subprocess.Popen(["zenity", "--entry", "--title", title, "--text", "Type here"], env=d.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 start_new_session=True)
        d.procs.append(entry)
        self.pipes.append(entry.stdout)
        found = []
        d.wait_until(lambda: found.extend(d.search(["--onlyvisible", "--name", f"^{title}$"])) or found,
                     "the zenity window", timeout=30)
        wid = found[0]
        d.run(["xdotool", "windowmove", "--sync", str(wid), str(at[0]), str(at[1])])
        d.run(["xdotool", "windowactivate", "--sync", str(wid)])
        d.wait_until(lambda: d.geometry(wid)[:2] != (None, None), "the zenity window placed")
        return entry, wid

    def overlay_after_shake(self, x, y):
        """Shakes over (x, y) as a hand does, again after the detector's pause
        when one was not taken as a shake; the overlay window it shows."""
        d = self.d

        def shown():
            return [o for o in d.by_role("overlay") if d.map_state(o) == "IsViewable"]

        shake_until(d, x, y, shown, "overlay", tries=5, timeout=3, last_timeout=15)
        return shown()[0]

    def audit(self):
        path = os.path.join(self.data, "audit.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def history(self):
        path = os.path.join(self.data, "history.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return json.load(f)


@contextlib.contextmanager
def signed_in_program(program, replies, screen="1280x800", composited=False, held=True, env=None,
                      keep_welcome=False):
    """The program on a fresh desktop with WebKitWebDriver attached, signed in,
    its welcome window closed (left open with `keep_welcome`); yields a
    `Session`. `env` adds to the program's environment."""
    stub = subprocess.Popen([sys.executable, STUB, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    certs = tempfile.TemporaryDirectory()
    model = None
    driver = None
    try:
        first = stub.stdout.readline().strip()
        if not first.startswith("listening http://127.0.0.1:"):
            raise AssertionError(f"the identity stub did not start: {first!r}")
        identity = first.split(" ", 1)[1]
        ca, cert, key = make_certificates(certs.name)
        model = LoopbackModel(cert, key, replies, held=held)
        env = {"NIMBREL_TEST_WEBDRIVER": "1", "NIMBREL_E2E_IDENTITY_URL": identity,
               "NIMBREL_E2E_SERVICE_API": model.base, "NIMBREL_E2E_CA_FILE": ca, **(env or {})}
        with Desktop(program, env=env, size=screen) as d:
            d.run(["xsetroot", "-solid", "#3a6ea5"], check=True)
            if composited:
                d.start(["xcompmgr"])
                d.wait_until(lambda: d.search(["--name", "^xcompmgr$"]) != [], "xcompmgr", timeout=20)
            session_bus_with_keyring(d)
            signed_in_session(d, identity)

            driver = WebDriver(f"http://127.0.0.1:{d.start_webdriver()}",
                               restart=lambda: f"http://127.0.0.1:{d.restart_webdriver()}")
            try:
                d.wait_until(driver.attached, "the first page", timeout=60)
            except AssertionError as e:
                ended = d.app.poll()
                raise AssertionError(f"{e} (the driver's answers: {driver.answers}; its windows: "
                                     f"{driver.windows()}; the program "
                                     f"{'is running' if ended is None else f'ended with {ended}'}); "
                                     f"the program's error output ends: {d.stderr()[-3000:]!r}; "
                                     f"the driver's: {d.driver_stderr()[-3000:]!r}") from None
            d.wait_until(lambda: driver.invoke("account_state").get("ok", {}).get("signed_in") is True,
                         "the signed-in start", timeout=30)
            # The page the driver opened shows the welcome window; the user
            # closes it (the program keeps it, hidden).
            for welcome in [] if keep_welcome else d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"]):
                d.close(welcome)
            session = Session(d, driver, model)
            try:
                yield session
            finally:
                for pipe in session.pipes:
                    pipe.close()
    finally:
        if driver is not None:
            driver.quit()
        if model is not None:
            model.close()
        stub.terminate()
        stub.wait(timeout=10)
        stub.stdout.close()
        certs.cleanup()
