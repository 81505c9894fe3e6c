"""Runs bridge.webdriver.mjs against the program: a private display,
WebKitWebDriver on a free loopback port, and a loopback page of another
origin. The automation hook is switched on only here (NIMBREL_TEST_WEBDRIVER)."""

import http.server
import os
import subprocess
import sys
import threading
import unittest

from desktop import Desktop, require_tool

PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>elsewhere</title><p>another origin</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Bridge(unittest.TestCase):
    def test_bridge_through_webdriver(self):
        require_tool(self, os.path.isdir(os.path.join(HERE, "node_modules", "selenium-webdriver")),
                     "selenium-webdriver is not installed (npm ci in tests/e2e)")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with Desktop(PROGRAM, env={"NIMBREL_TEST_WEBDRIVER": "1"}) as d:
                port = d.start_webdriver()
                env = dict(d.env, DRIVER_URL=f"http://127.0.0.1:{port}",
                           FOREIGN_URL=f"http://127.0.0.1:{server.server_port}/")
                r = subprocess.run(["node", os.path.join(HERE, "bridge.webdriver.mjs")], env=env, cwd=HERE,
                                   capture_output=True, text=True, timeout=50)
                self.assertEqual(r.returncode, 0, f"{r.stdout}{r.stderr}\nthe program's error output ends: "
                                                  f"{d.stderr()[-3000:]}")
        finally:
            server.shutdown()


if __name__ == "__main__":
    unittest.main()
