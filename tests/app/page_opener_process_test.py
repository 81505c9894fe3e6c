"""The page-opener mode of the real program, with no display.

A temporary XDG setup maps https to a recorder script, so the address really
goes through the desktop's default-application lookup."""
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None


class PageOpenerProcess(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.record = os.path.join(root, "record.txt")
        config = os.path.join(root, "config")
        data = os.path.join(root, "data")
        apps = os.path.join(data, "applications")
        os.makedirs(config)
        os.makedirs(apps)
        recorder = os.path.join(root, "recorder.sh")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\n"
                    f"{{ printf 'arg=%s\\n' \"$1\"; "
                    "printf 'opens=%s\\n' \"${NIMBREL_OPENS_PAGES-unset}\"; "
                    "printf 'browser=%s\\n' \"${BROWSER-unset}\"; } > " + self.record + ".tmp\n"
                    f"mv {self.record}.tmp {self.record}\n")
        os.chmod(recorder, stat.S_IRWXU)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=recorder.desktop\n")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": root,
            "XDG_CONFIG_HOME": config,
            "XDG_CONFIG_DIRS": os.path.join(root, "none"),
            "XDG_DATA_HOME": data,
            "XDG_DATA_DIRS": os.path.join(root, "none"),
            "BROWSER": "/should/not/reach/the/browser",
        }

    def tearDown(self):
        self.dir.cleanup()

    def run_program(self, args, opens=""):
        env = dict(self.env)
        if opens is not None:
            env["NIMBREL_OPENS_PAGES"] = opens
        return subprocess.run([PROGRAM] + args, env=env, capture_output=True, timeout=60)

    def wait_record(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    return dict(line.split("=", 1) for line in f.read().splitlines())
            time.sleep(0.05)
        return None

    def test_opens_https_in_default_browser(self):
        for opens in ["", "1"]:
            with self.subTest(opens=opens):
                if os.path.exists(self.record):
                    os.remove(self.record)
                result = self.run_program(["https://example.test/p"], opens=opens)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")
                record = self.wait_record()
                self.assertIsNotNone(record, "the recorder was not started")
                self.assertEqual(record["arg"], "https://example.test/p")
                self.assertEqual(record["opens"], "unset")
                self.assertEqual(record["browser"], "unset")

    def test_refused_arguments_exit_1_silently(self):
        cases = [[], ["http://x"], ["HTTPS://x"], ["https://x\u00a0y"], ["https://x y"],
                 ['https://x"y'], ["--screen-tools", "4000"]]
        for args in cases:
            with self.subTest(args=args):
                result = self.run_program(args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"")
        time.sleep(0.3)
        self.assertFalse(os.path.exists(self.record), "a refused address was opened")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
