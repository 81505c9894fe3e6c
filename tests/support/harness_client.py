"""Driving build/nimbrel-harness from Python tests: one run of the harness
with lines in and JSON lines out, and a sign-in through the stand-in identity
service (tools/identity_stub) as a browser would complete it."""

import http.server
import json
import os
import queue
import subprocess
import sys
import threading
import time
import urllib.request


class Harness:
    """One run of the harness; lines go in, JSON lines come out on a queue."""

    def __init__(self, program, home, lines, stderr=None):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        text=True, env=env)
        self.out = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        for line in lines:
            self.send(line)

    def _read(self):
        for line in self.process.stdout:
            self.out.put(json.loads(line))
        self.out.put(None)

    def send(self, value):
        self.process.stdin.write(json.dumps(value) + "\n")
        self.process.stdin.flush()

    # The limit only guards against a hang: an answer that reads and writes
    # a history of tens of MiB takes a minute on a busy machine.
    def until(self, match, limit=180):
        deadline = time.monotonic() + limit
        while True:
            item = self.out.get(timeout=max(0.01, deadline - time.monotonic()))
            if item is None:
                raise AssertionError("the harness ended first")
            self.seen.append(item)
            if match(item):
                return item

    def call(self, ident, name, window="welcome", args=None):
        self.send({"invoke": name, "window": window, "args": args or {}, "id": ident})
        return self.until(lambda m: m.get("id") == ident)

    def finish(self):
        self.process.stdin.close()
        for item in iter(lambda: self.out.get(timeout=30), None):
            self.seen.append(item)
        self.process.wait(30)
        self.process.stdout.close()
        return self.seen


def peak_rss_kib(pid):
    """The most memory the process has held so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM line")


def sign_in(harness):
    """Signs in with account_sign_in; the harness's "open" of the authorize
    page is followed like a browser, whose redirect reaches the loopback
    callback. The callback listens on a port the system chooses, so no other
    test's hold on 47833 can get in the way. Returns the command's answer line."""
    harness.send({"endpoint": "sign_in_callback", "url": "http://127.0.0.1:0"})
    ident = 100
    harness.send({"invoke": "account_sign_in", "window": "welcome", "args": {"create": False}, "id": ident})
    item = harness.until(lambda m: m.get("id") == ident or m.get("op") == "open")
    if item.get("op") != "open":
        raise AssertionError(f"sign-in failed: {item}")
    with urllib.request.urlopen(item["target"], timeout=10) as page:
        if page.status != 200:
            raise AssertionError(f"the callback page answered {page.status}")
    return harness.until(lambda m: m.get("id") == ident)


def sse(delta, finish=None):
    """One OpenAI-style streamed chat chunk with `delta`."""
    choice = {"delta": delta}
    if finish:
        choice["finish_reason"] = finish
    return "data: " + json.dumps({"choices": [choice]}) + "\n\n"


class ScriptedModel:
    """A chat-completions endpoint on 127.0.0.1 that answers each POST with
    the next scripted list of stream pieces (then `end`, "[DONE]" unless told
    otherwise; the connection then closes, which ends the body) and keeps
    every request as (path, authorization, body). A scripted reply may be a
    function of the request's body that gives the pieces. With `gates`, the
    reply to the request numbered i (from 0) waits until gates[i] is set."""

    def __init__(self, replies, end="data: [DONE]\n\n", content_type="text/event-stream", gates=None):
        self.replies = list(replies)
        self.requests = []
        self.gates = gates or []
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                model.requests.append((self.path, self.headers.get("Authorization"), body))
                index = len(model.requests) - 1
                if index < len(model.gates):
                    model.gates[index].wait(60)
                pieces = model.replies.pop(0) if model.replies else [sse({"content": "out of replies"})]
                if callable(pieces):
                    pieces = pieces(body)
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.end_headers()
                try:
                    for piece in pieces + [end]:
                        self.wfile.write(piece.encode())
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the program stopped reading, as it may

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def bodies(self):
        return [body for _, _, body in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_identity_stub(email="ann@example.org", name="Ann Example"):
    """The stand-in identity service (run from the repository root); returns
    the process and its base address."""
    stub = subprocess.Popen([sys.executable, "tools/identity_stub/identity_stub.py",
                             "--port", "0", "--email", email, "--name", name], stdout=subprocess.PIPE, text=True)
    line = stub.stdout.readline().strip()
    if not line.startswith("listening "):
        raise AssertionError(f"the identity stub did not start: {line!r}")
    return stub, line[len("listening "):]


def stop_identity_stub(stub):
    stub.terminate()
    stub.wait(10)
    stub.stdout.close()
