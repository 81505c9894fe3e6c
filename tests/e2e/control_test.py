"""Computer control end to end on the real program (the test-only build that
takes the identity and model addresses from the environment) under Xvfb with
openbox: a signed-in user's task is started and begun through the page
bridge (WebKitWebDriver), the built-in driver asks a model on loopback over
https (a throw-away CA), and the model moves the pointer and types into a
real `zenity --entry` window. The pause hotkey holds the next action (which
is then recorded as not executed), the play hotkey resumes, the stop hotkey
ends the run; the audit log and the history hold the run.

Run twice: with xcompmgr (the HUD and the bar show) and without a compositor
(only the bar shows). Either way no pixel of the HUD or the bar is in the
pictures the model received. The model's and the user's views are kept in
NIMBREL_E2E_SHOTS."""

import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from desktop import Desktop, free_port, session_bus_with_keyring

PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "..", "tools", "identity_stub", "identity_stub.py")
SHOTS = os.environ.get("NIMBREL_E2E_SHOTS") or os.path.join(HERE, "shots")

SCREEN = (1280, 800)
ZENITY_AT = (700, 420)
POINTER_TO = (320, 700)  # grid (250, 875) on the 1280 x 800 screenshot
TYPED = "hello from e2e"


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


def sse(delta):
    return "data: " + json.dumps({"choices": [{"delta": delta}]}) + "\n\n"


class DriverModel:
    """The managed model service's chat endpoint over https on 127.0.0.1.
    Each request is kept; its reply waits until the test lets it go."""

    def __init__(self, cert, key, replies):
        self.replies = replies
        self.requests = []
        self.arrived = threading.Condition()
        self.gates = [threading.Event() for _ in replies]
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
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

    def __init__(self, url, program):
        self.url = url
        self.session = self._send("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "nimbrel", "webkitgtk:browserOptions": {"binary": program, "args": []}}}})["sessionId"]
        self._send("POST", f"/session/{self.session}/timeouts", {"script": 30000})

    def _send(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=90) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def script(self, source, *args):
        return self._send("POST", f"/session/{self.session}/execute/sync", {"script": source, "args": list(args)})

    def invoke(self, command, args=None):
        """A command called from the page, as the page's bridge calls it."""
        return self._send("POST", f"/session/{self.session}/execute/async",
                          {"script": self.CALL, "args": [command, args or {}]})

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


def rgb_pixels(d, path):
    """(width, height, bytes) of a picture, 8-bit RGB, read by ImageMagick."""
    size = d.run(["identify", "-format", "%w %h", path], check=True).split()
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return int(size[0]), int(size[1]), raw


def foreign_pixels(d, path, desk, keep_out, region=None):
    """How many pixels of `region` (x, y, w, h; the whole picture by default)
    differ from the desktop's colour `desk`, leaving out the rectangles
    `keep_out` where other windows stand."""
    width, height, raw = rgb_pixels(d, path)
    x0, y0, w, h = region or (0, 0, width, height)
    count = 0
    for y in range(y0, y0 + h):
        row = y * width
        for x in range(x0, x0 + w):
            if any(kx <= x < kx + kw and ky <= y < ky + kh for kx, ky, kw, kh in keep_out):
                continue
            i = (row + x) * 3
            if max(abs(raw[i] - desk[0]), abs(raw[i + 1] - desk[1]), abs(raw[i + 2] - desk[2])) > 40:
                count += 1
    return count


def frame_of(d, wid, margin=12):
    """The window with its frame, grown by `margin` for JPEG's ringing."""
    x, y, w, h = d.geometry(wid)
    extents = d.run(["xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"]).split("=")[-1]
    left, right, top, bottom = ([int(v) for v in extents.split(",")] + [0, 0, 0, 0])[:4] \
        if "," in extents else (0, 0, 0, 0)
    return (x - left - margin, y - top - margin, w + left + right + 2 * margin, h + top + bottom + 2 * margin)


class ControlRun(unittest.TestCase):
    def test_with_a_compositor_the_hud_shows_and_stays_out_of_the_models_view(self):
        self.run_task(composited=True)

    def test_without_a_compositor_only_the_bar_shows_and_stays_out_of_the_models_view(self):
        self.run_task(composited=False)

    def run_task(self, composited):
        tag = "composited" if composited else "plain"
        os.makedirs(SHOTS, exist_ok=True)
        stub = subprocess.Popen([sys.executable, STUB, "--port", "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        certs = tempfile.TemporaryDirectory()
        model = None
        driver = None
        try:
            first = stub.stdout.readline().strip()
            self.assertTrue(first.startswith("listening http://127.0.0.1:"), first)
            identity = first.split(" ", 1)[1]
            ca, cert, key = make_certificates(certs.name)
            grid = [round(POINTER_TO[0] * 1000 / SCREEN[0]), round(POINTER_TO[1] * 1000 / SCREEN[1])]
            model = DriverModel(cert, key, [
                # After the first look: the pointer to an empty spot, then the text.
                [sse({"tool_calls": [tool_call(0, "move", {"x": grid[0], "y": grid[1], "purpose": "Aim"}),
                                     tool_call(1, "type", {"text": TYPED, "purpose": "Type"})]})],
                # Held while the user pauses: Enter, which the pause keeps from happening.
                [sse({"tool_calls": [tool_call(0, "key", {"keys": "enter", "purpose": "Submit"})]})],
                # After the resume: Enter again.
                [sse({"tool_calls": [tool_call(0, "key", {"keys": "enter", "purpose": "Submit"})]})],
                # Held until the user stops the run.
                [sse({"content": "Typed it."})],
            ])
            env = {"NIMBREL_TEST_WEBDRIVER": "1", "NIMBREL_E2E_IDENTITY_URL": identity,
                   "NIMBREL_E2E_SERVICE_API": model.base, "NIMBREL_E2E_CA_FILE": ca}
            with Desktop(PROGRAM, env=env, size=f"{SCREEN[0]}x{SCREEN[1]}") as d:
                d.run(["xsetroot", "-solid", "#3a6ea5"], check=True)
                if composited:
                    d.start(["xcompmgr"])
                    d.wait_until(lambda: "_NET_WM_CM_S0" in d.run(["xdpyinfo", "-ext", "all"]) or
                                 d.search(["--name", "^xcompmgr$"]) != [], "xcompmgr", timeout=20)
                session_bus_with_keyring(d)
                signed_in_session(d, identity)

                # The target: a zenity entry, moved where it covers nothing of ours.
                entry = subprocess.Popen(["zenity", "--entry", "--title", "E2E entry", "--text", "Type here"],
                                         env=d.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                         start_new_session=True)
                d.procs.append(entry)
                found = []
                d.wait_until(lambda: found.extend(d.search(["--onlyvisible", "--name", "^E2E entry$"])) or found,
                             "the zenity window", timeout=30)
                zenity = found[0]
                d.run(["xdotool", "windowmove", "--sync", str(zenity), str(ZENITY_AT[0]), str(ZENITY_AT[1])])
                d.run(["xdotool", "windowactivate", "--sync", str(zenity)])
                d.wait_until(lambda: d.geometry(zenity)[:2] != (None, None), "the zenity window placed")
                zenity_frame = frame_of(d, zenity)

                port = free_port()
                # The program is the driver's child: its standard error is kept.
                log_path = os.path.join(d.home, "program.err")
                with open(log_path, "wb") as log:
                    d.procs.append(subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=d.env,
                                                    stdout=subprocess.DEVNULL, stderr=log, start_new_session=True))

                def program_log():
                    with open(log_path, errors="replace") as f:
                        return f.read()[-3000:]
                self.program_log = program_log
                d.wait_until(lambda: self._accepts(port), "WebKitWebDriver", timeout=15)
                driver = WebDriver(f"http://127.0.0.1:{port}", PROGRAM)
                d.wait_until(lambda: driver.script("return document.readyState") == "complete", "the first page",
                             timeout=30)
                d.wait_until(lambda: driver.invoke("account_state").get("ok", {}).get("signed_in") is True,
                             "the signed-in start", timeout=30)
                # The page the driver opened shows the welcome window; the user
                # closes it (the program keeps it, hidden).
                for welcome in d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"]):
                    d.run(["xdotool", "windowactivate", "--sync", str(welcome)])
                    d.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
                    d.wait_until(lambda: d.map_state(welcome) == "IsUnMapped", "the welcome window closed")
                d.run(["xdotool", "windowactivate", "--sync", str(zenity)])
                # The desktop's colour as the screen shows it (a compositor
                # paints its own background).
                before = os.path.join(d.home, "before.png")
                d.screenshot(before)
                width, _, raw = rgb_pixels(d, before)
                desk = tuple(raw[(5 * width + 5) * 3:(5 * width + 5) * 3 + 3])

                self.assertEqual(driver.invoke("control_start", {"task": {
                    "prompt": "Type the greeting", "history": [], "contentType": "text"}}), {"ok": None})
                state = driver.invoke("control_state")["ok"]
                self.assertEqual(state["phase"], "countdown")
                play, stop = state["keys"]["play"], state["keys"]["stop"]
                self.assertTrue(play and stop, state["keys"])
                bars = d.by_role("controlbar")
                self.assertEqual(len(bars), 1)
                bar = bars[0]
                huds = d.by_role("hud")
                if composited:
                    self.assertEqual(len(huds), 1)
                    self.assertEqual(d.map_state(huds[0]), "IsViewable")
                else:
                    self.assertEqual(huds, [], "no HUD without a compositor")
                d.wait_until(lambda: d.geometry(bar)[2:] == (580, 300), "the tall bar in the countdown")
                # The play hotkey begins the run.
                d.run(["xdotool", "key", "--clearmodifiers", play.lower()])

                # The working step: the model is thinking about the next turn.
                model.gates[0].set()
                model.wait_for(2, self.program_log)
                self.assertEqual(tuple(int(v) for v in d.run(["xdotool", "getmouselocation", "--shell"])
                                       .replace("=", " ").split()[1:4:2]), POINTER_TO)
                d.wait_until(lambda: d.geometry(bar)[2:] == (580, 122), "the working bar, 122 px tall")
                x, y, w, h = d.geometry(bar)
                print(f"[{tag}] xwininfo of the control bar in the working step: {w}x{h}+{x}+{y}", file=sys.stderr)
                self.assertEqual((x, y, w, h), ((SCREEN[0] - 580) // 2, 14, 580, 122))
                time.sleep(0.5)  # the bar's page paints its caption
                user_view = os.path.join(SHOTS, f"control-user-view-{tag}.png")
                d.screenshot(user_view)
                # The user sees the bar (and so the check below can see it too).
                self.assertGreater(foreign_pixels(d, user_view, desk, [], (x, y, w, h)), w * h // 4,
                                   "the bar is on the user's screen")

                # Pause with the hotkey, then let the held reply come: nothing is done.
                d.run(["xdotool", "key", "--clearmodifiers", play.lower()])
                d.wait_until(lambda: driver.invoke("control_state")["ok"]["phase"] == "paused", "the pause")
                model.gates[1].set()
                time.sleep(1)  # the engine holds the key press while paused
                self.assertIsNone(entry.poll(), "the paused Enter reached the window")
                d.run(["xdotool", "key", "--clearmodifiers", play.lower()])
                d.wait_until(lambda: driver.invoke("control_state")["ok"]["phase"] == "running", "the resume")
                model.wait_for(3, self.program_log)
                third = json.dumps(model.requests[2][1]["messages"])
                self.assertIn("The user paused, so nothing was done.", third)

                # Enter after the resume: the window takes the typed text.
                model.gates[2].set()
                out, _ = entry.communicate(timeout=60)
                self.assertEqual(out.strip(), TYPED)

                # Stop with the hotkey while the model is asked again.
                model.wait_for(4, self.program_log)
                d.run(["xdotool", "key", "--clearmodifiers", stop.lower()])
                model.gates[3].set()
                data = os.path.join(d.env["XDG_CONFIG_HOME"], "nimbrel")
                history = os.path.join(data, "history.json")
                d.wait_until(lambda: os.path.exists(history), "the history entry", timeout=30)
                d.wait_until(lambda: d.by_role("controlbar") == [], "the bar closed", timeout=30)

                # What the model saw: the desktop and the zenity window, none of ours.
                images = model.images()
                self.assertGreaterEqual(len(images), 3)
                for i, image in enumerate(images):
                    path = os.path.join(SHOTS, f"control-model-view-{tag}-{i}.jpg")
                    with open(path, "wb") as f:
                        f.write(image)
                    self.assertEqual(foreign_pixels(d, path, desk, [zenity_frame]), 0, f"our pixels in {path}")

                with open(os.path.join(data, "audit.log")) as f:
                    audit = [json.loads(line) for line in f]
                self.assertEqual([(a["tool"], a["result"]) for a in audit],
                                 [("move", "ok"), ("type", "ok"),
                                  ("key", "not executed: The user paused, so nothing was done. "
                                          "The screen may have changed; here it is now."),
                                  ("key", "ok")])
                self.assertTrue(all(a["approved_by"] == "play" for a in audit))
                self.assertEqual(audit[1]["args"]["text"], TYPED)
                with open(history) as f:
                    [run] = json.load(f)
                self.assertEqual(run["query"], "Type the greeting")
                self.assertEqual([(c["tool"], c["result"]) for c in run["tool_calls"]],
                                 [(a["tool"], a["result"]) for a in audit])
        finally:
            if driver is not None:
                driver.quit()
            if model is not None:
                model.close()
            stub.terminate()
            stub.wait(timeout=10)
            stub.stdout.close()
            certs.cleanup()

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
