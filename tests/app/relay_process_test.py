"""The shipped program in its relay mode (`--screen-tools <port>`), with no
display: a coding agent starts it to reach a control run's screen tools, and
it carries standard input and output to the run's loopback port after the
run's token line."""
import os
import socket
import subprocess
import sys
import threading
import unittest

PROGRAM = None


class RelayProcess(unittest.TestCase):
    def run_relay(self, args, env=None, stdin=b""):
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "NIMBREL_SCREEN_TOKEN")}
        environment.update(env or {})
        return subprocess.run([PROGRAM, "--screen-tools", *args], input=stdin, env=environment,
                              capture_output=True, timeout=30)

    def test_without_the_token_or_a_port_it_refuses(self):
        for args, env in ((["4000"], {}), ([], {"NIMBREL_SCREEN_TOKEN": "t"}), (["x"], {"NIMBREL_SCREEN_TOKEN": "t"})):
            with self.subTest(args=args, env=env):
                done = self.run_relay(args, env)
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"screen tools: only Nimbrel can start these", done.stderr)

    def test_it_carries_lines_both_ways_after_the_token(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        seen = []

        def serve():
            conn, _ = listener.accept()
            with conn, conn.makefile("rb") as lines:
                seen.append(lines.readline())
                seen.append(lines.readline())
                conn.sendall(b'{"jsonrpc":"2.0","id":1,"result":{}}\n')

        server = threading.Thread(target=serve)
        server.start()
        done = self.run_relay([str(listener.getsockname()[1])], {"NIMBREL_SCREEN_TOKEN": "abc123"},
                              stdin=b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        server.join(10)
        listener.close()
        self.assertEqual(seen, [b"abc123\n", b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'])
        self.assertEqual(done.stdout, b'{"jsonrpc":"2.0","id":1,"result":{}}\n')
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
