#!/usr/bin/env python3
"""A stand-in for the identity service and the maker's service, for tests and
local runs (never shipped). Python 3 standard library only.

Identity endpoints (paths as the desktop program appends them to its issuer):
  GET  /oauth/authorize     checks the PKCE request and redirects the browser to
                            the loopback redirect address with a code and the
                            state (no password: the configured user is signed in)
  POST /oauth/token         authorization_code (with the PKCE verifier check)
                            and refresh_token grants
  GET  /oauth/userinfo      the user for a Bearer access token
  POST /oauth/token/revoke  forgets a refresh token

Account server endpoints (the maker's service, under "/api"; https when
started with --certfile and --keyfile, as the program only talks https to it):
  POST /api/feedback        records {"app_version", "kind", "message", "os"}
                            for a Bearer access token; answers {"ok": true}
  POST /api/billing/support answers {"url": "https://…"}, the payment page,
                            for a Bearer access token and an optional
                            {"amount_cents": n}
  Without a known access token both answer 401 with an "error" sentence.

Control endpoints for tests (JSON):
  POST   /_stub/script      queue a scripted answer: {"method", "path", "status",
                            "headers": {...}, "body": "text" or "json": value,
                            "times": n (default 1, -1 forever)}; the next
                            matching requests get it instead of the normal answer
  DELETE /_stub/script      drop every scripted answer
  POST   /_stub/user        {"email": ..., "name": ...} for later sign-ins
  GET    /_stub/requests    every request seen so far (method, path, query,
                            headers, body, and the status it was answered
                            with), oldest first
  GET    /_stub/feedback    every feedback body received, oldest first
  DELETE /_stub/requests    forget them

Later parts of the product add their routes to ROUTES with `route(...)`.

With --sessions FILE the refresh tokens it has handed out (the users' sessions)
are kept in that file, read at start and rewritten at each change, so a
program signed in before a restart of the stand-in stays signed in.

Run:  python3 tools/identity_stub/identity_stub.py --port 8787
The first line on standard output is "listening http://127.0.0.1:<port>".
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = {}


def route(method, path):
    def register(handler):
        ROUTES[(method, path)] = handler
        return handler
    return register


class Answer:
    def __init__(self, status, body=b"", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = headers or {}

    @staticmethod
    def json(status, value, headers=None):
        merged = {"Content-Type": "application/json"}
        merged.update(headers or {})
        return Answer(status, json.dumps(value, separators=(",", ":")), merged)

    @staticmethod
    def redirect(location):
        return Answer(302, b"", {"Location": location})


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.client_id = args.client_id
        self.user = {"email": args.email, "name": args.name}
        self.expires_in = args.expires_in
        self.give_refresh_token = not args.no_refresh_token
        self.codes = {}           # code -> {challenge, redirect_uri, client_id, user}
        self.access_tokens = {}   # token -> user
        self.refresh_tokens = {}  # token -> user
        self.sessions_file = args.sessions
        if self.sessions_file:
            self.refresh_tokens = load_sessions(self.sessions_file)
        self.scripts = []
        self.requests = []
        self.feedback = []

    def take_script(self, method, path):
        with self.lock:
            for script in self.scripts:
                if script.get("method", method) == method and script["path"] == path:
                    times = script.get("times", 1)
                    if times > 0:
                        script["times"] = times - 1
                        if script["times"] == 0:
                            self.scripts.remove(script)
                    return script
        return None


def load_sessions(path):
    """The refresh tokens kept in `path`: {token: {"email", "name"}}. A file
    that is missing starts with none; one that does not read is said so and
    set aside for the next write to replace."""
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        print(f"[stand-in] {path} could not be read ({e}); starting without sessions", file=sys.stderr, flush=True)
        return {}
    tokens = value.get("refresh_tokens") if isinstance(value, dict) else None
    if not isinstance(tokens, dict):
        print(f"[stand-in] {path} holds no \"refresh_tokens\" object; starting without sessions",
              file=sys.stderr, flush=True)
        return {}
    return {token: {"email": str(user.get("email", "")), "name": str(user.get("name", ""))}
            for token, user in tokens.items() if isinstance(user, dict)}


def save_sessions(state):
    """Writes the refresh tokens to the sessions file (caller holds the lock):
    a private temporary file beside it, then a rename, so the file is always
    whole."""
    if not state.sessions_file:
        return
    folder = os.path.dirname(os.path.abspath(state.sessions_file))
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, f".{os.path.basename(state.sessions_file)}.tmp-{os.getpid()}")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump({"refresh_tokens": state.refresh_tokens}, f, indent=1, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, state.sessions_file)


def form_of(body):
    return dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


def issue_tokens(state, user, refresh_token=None):
    access = "at_" + secrets.token_hex(16)
    reply = {"access_token": access, "token_type": "Bearer", "expires_in": state.expires_in}
    state.access_tokens[access] = user
    if state.give_refresh_token:
        fresh = refresh_token or "rt_" + secrets.token_hex(16)
        known = state.refresh_tokens.get(fresh)
        state.refresh_tokens[fresh] = user
        if known != user:
            save_sessions(state)
        reply["refresh_token"] = fresh
    return reply


def oauth_error(status, code, description=None):
    value = {"error": code}
    if description:
        value["error_description"] = description
    return Answer.json(status, value)


@route("GET", "/oauth/authorize")
def authorize(state, request):
    query = request["query"]
    redirect_uri = query.get("redirect_uri", "")
    target = urllib.parse.urlsplit(redirect_uri)
    # Codes only ever travel to the loopback listener of the desktop program.
    if target.scheme != "http" or target.hostname != "127.0.0.1" or target.path != "/callback":
        return oauth_error(400, "invalid_request", "redirect_uri must be http://127.0.0.1:<port>/callback")
    if state.client_id and query.get("client_id") != state.client_id:
        return oauth_error(400, "invalid_client")
    if query.get("response_type") != "code":
        return oauth_error(400, "unsupported_response_type")
    if query.get("code_challenge_method") != "S256" or not query.get("code_challenge"):
        return oauth_error(400, "invalid_request", "PKCE with S256 is required")
    code = "code_" + secrets.token_hex(16)
    with state.lock:
        state.codes[code] = {
            "challenge": query["code_challenge"],
            "redirect_uri": redirect_uri,
            "client_id": query.get("client_id"),
            "user": dict(state.user),
        }
    params = {"code": code}
    if "state" in query:
        params["state"] = query["state"]
    separator = "&" if target.query else "?"
    return Answer.redirect(redirect_uri + separator + urllib.parse.urlencode(params))


@route("POST", "/oauth/token")
def token(state, request):
    form = form_of(request["body"])
    grant = form.get("grant_type")
    with state.lock:
        if state.client_id and form.get("client_id") != state.client_id:
            return oauth_error(401, "invalid_client")
        if grant == "authorization_code":
            entry = state.codes.pop(form.get("code", ""), None)
            if entry is None or entry["redirect_uri"] != form.get("redirect_uri"):
                return oauth_error(400, "invalid_grant")
            if s256(form.get("code_verifier", "")) != entry["challenge"]:
                return oauth_error(400, "invalid_grant", "code_verifier does not match code_challenge")
            return Answer.json(200, issue_tokens(state, entry["user"]), {"Cache-Control": "no-store"})
        if grant == "refresh_token":
            user = state.refresh_tokens.get(form.get("refresh_token", ""))
            if user is None:
                return oauth_error(400, "invalid_grant")
            return Answer.json(200, issue_tokens(state, user, form["refresh_token"]), {"Cache-Control": "no-store"})
    return oauth_error(400, "unsupported_grant_type")


@route("GET", "/oauth/userinfo")
def userinfo(state, request):
    header = request["headers"].get("authorization", "")
    with state.lock:
        user = state.access_tokens.get(header[len("Bearer "):]) if header.startswith("Bearer ") else None
    if user is None:
        return oauth_error(401, "invalid_token")
    return Answer.json(200, {"sub": "user_1", "email": user["email"], "name": user["name"]})


@route("POST", "/oauth/token/revoke")
def revoke(state, request):
    form = form_of(request["body"])
    with state.lock:
        if state.refresh_tokens.pop(form.get("token", ""), None) is not None:
            save_sessions(state)
    return Answer(200)


def bearer_user(state, request):
    header = request["headers"].get("authorization", "")
    if not header.startswith("Bearer "):
        return None
    with state.lock:
        return state.access_tokens.get(header[len("Bearer "):])


def json_body_of(request):
    try:
        return json.loads(request["body"] or b"null")
    except ValueError:
        return None


@route("POST", "/api/feedback")
def feedback(state, request):
    if bearer_user(state, request) is None:
        return Answer.json(401, {"error": "Your sign-in has expired. Sign in again."})
    value = json_body_of(request)
    if not isinstance(value, dict) or not isinstance(value.get("message"), str):
        return Answer.json(400, {"error": "The feedback could not be read."})
    with state.lock:
        state.feedback.append(value)
    return Answer.json(200, {"ok": True})


@route("POST", "/api/billing/support")
def billing_support(state, request):
    if bearer_user(state, request) is None:
        return Answer.json(401, {"error": "Your sign-in has expired. Sign in again."})
    value = json_body_of(request)
    if not isinstance(value, dict):
        return Answer.json(400, {"error": "The request could not be read."})
    amount = value.get("amount_cents")
    query = "" if amount is None else "?" + urllib.parse.urlencode({"amount_cents": amount})
    return Answer.json(200, {"url": "https://pay.nimbrel.invalid/support" + query})


@route("GET", "/_stub/feedback")
def list_feedback(state, request):
    with state.lock:
        return Answer.json(200, list(state.feedback))


@route("POST", "/_stub/script")
def add_script(state, request):
    script = json.loads(request["body"] or b"{}")
    if "path" not in script:
        return Answer.json(400, {"error": "path is required"})
    with state.lock:
        state.scripts.append(script)
    return Answer.json(200, {"ok": True})


@route("DELETE", "/_stub/script")
def clear_scripts(state, request):
    with state.lock:
        state.scripts.clear()
    return Answer.json(200, {"ok": True})


@route("POST", "/_stub/user")
def set_user(state, request):
    value = json.loads(request["body"] or b"{}")
    with state.lock:
        state.user = {"email": value.get("email", ""), "name": value.get("name", "")}
    return Answer.json(200, {"ok": True})


@route("GET", "/_stub/requests")
def list_requests(state, request):
    with state.lock:
        return Answer.json(200, list(state.requests))


@route("DELETE", "/_stub/requests")
def clear_requests(state, request):
    with state.lock:
        state.requests.clear()
    return Answer.json(200, {"ok": True})


def scripted_answer(script):
    headers = dict(script.get("headers", {}))
    if "json" in script:
        headers.setdefault("Content-Type", "application/json")
        return Answer(script.get("status", 200), json.dumps(script["json"]), headers)
    return Answer(script.get("status", 200), script.get("body", ""), headers)


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "identity-stub"

        def log_message(self, format, *args):  # quiet: tests read standard output
            pass

        def handle_any(self):
            split = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            request = {
                "method": self.command,
                "path": split.path,
                "query": dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True)),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            }
            seen = None
            if not split.path.startswith("/_stub/"):
                seen = {**request, "body": body.decode("utf-8", "replace"), "raw_query": split.query,
                        "time": time.time(), "status": None}
                with state.lock:
                    state.requests.append(seen)
            script = state.take_script(self.command, split.path)
            if script is not None:
                answer = scripted_answer(script)
            else:
                handler = ROUTES.get((self.command, split.path))
                answer = handler(state, request) if handler else Answer.json(404, {"error": "not_found"})
            if seen is not None:
                with state.lock:
                    seen["status"] = answer.status
            self.send_response(answer.status)
            for name, value in answer.headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(answer.body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(answer.body)
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 lets the system choose")
    parser.add_argument("--client-id", default="", help="when set, requests must carry this client_id")
    parser.add_argument("--email", default="person@example.com")
    parser.add_argument("--name", default="Test Person")
    parser.add_argument("--expires-in", type=int, default=3600)
    parser.add_argument("--no-refresh-token", action="store_true", help="token replies carry no refresh_token")
    parser.add_argument("--certfile", help="serve https with this certificate (PEM)")
    parser.add_argument("--keyfile", help="the certificate's private key (PEM)")
    parser.add_argument("--sessions", help="keep the refresh tokens in this file across runs")
    args = parser.parse_args(argv)
    if bool(args.certfile) != bool(args.keyfile):
        parser.error("--certfile and --keyfile go together")

    state = State(args)
    server = ThreadingHTTPServer((args.host, args.port), make_handler(state))
    server.daemon_threads = True
    scheme = "http"
    if args.certfile:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.certfile, args.keyfile)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    print(f"listening {scheme}://{args.host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
