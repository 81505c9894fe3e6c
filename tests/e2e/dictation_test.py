"""Dictation end to end on the real program (the test-only build), signed in,
with the managed service on loopback over https: a PulseAudio server whose
microphone is a test tone stands in for the sound card. A click on the
overlay's microphone opens a recording stream on that server, a second click
ends it, the recording reaches the service's speech-to-text endpoint (a
real MP4 or WebM file where GStreamer is 1.24 or later), and the words it
answers are the question the overlay sends."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from desktop import require_tool
from signed_in_program import signed_in_program, sse

PROGRAM = sys.argv.pop(1)

# An EBML header: the first bytes of a WebM file.
WEBM_MAGIC = b"\x1a\x45\xdf\xa3"


def gstreamer_version():
    """The installed GStreamer's (major, minor)."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libgstreamer1.0-0"], capture_output=True,
                          text=True, timeout=30)
    parts = done.stdout.split(".")
    return (int(parts[0]), int(parts[1])) if done.returncode == 0 and len(parts) > 1 else (0, 0)


class PulseServer:
    """A PulseAudio server of the test's own whose default source is a
    440 Hz tone; `env` points a client at it."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="nimbrel-pulse-")
        socket = os.path.join(self.folder, "native")
        self.env = {"PULSE_SERVER": f"unix:{socket}", "PULSE_COOKIE": os.path.join(self.folder, "cookie")}
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder, **self.env)
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-module-loading", f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1",
             "--load=module-sine-source source_name=tone rate=48000 frequency=440",
             "--load=module-null-sink sink_name=silence"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client_env = env
        deadline = time.monotonic() + 30
        while self.pactl("info") is None:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the PulseAudio server did not start")
            time.sleep(0.1)

    def pactl(self, *args):
        done = subprocess.run(["pactl", *args], env=self.client_env, capture_output=True, text=True, timeout=10)
        return done.stdout if done.returncode == 0 else None

    def recording_streams(self):
        """The streams that record from the server's sources now."""
        return [line for line in (self.pactl("list", "short", "source-outputs") or "").splitlines() if line]

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


CENTRE_OF = """
  const button = document.querySelector(arguments[0]);
  if (!button) return null;
  const r = button.getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"""


KEEP_ERRORS = """
  window.__e2e_errors = [];
  const original = console.error;
  console.error = (...parts) => { window.__e2e_errors.push(parts.map(String).join(' ')); original(...parts); };"""


TYPES = """return ['audio/webm', 'audio/webm;codecs=opus', 'audio/webm;codecs=vorbis', 'audio/mp4',
  'audio/mp4;codecs=opus', 'audio/mp4;codecs=mp4a.40.2', 'video/mp4', 'video/webm', 'audio/ogg', 'audio/wav', '']
  .map((t) => t + ':' + MediaRecorder.isTypeSupported(t));"""


class Dictation(unittest.TestCase):
    def test_the_microphone_records_and_the_words_become_the_question(self):
        require_tool(self, shutil.which("pulseaudio"), "pulseaudio is not installed (scripts/setup installs it)")
        pulse = PulseServer()
        self.addCleanup(pulse.close)
        replies = [[sse({"content": "A blue desktop."})]]
        with signed_in_program(PROGRAM, replies, held=False, env=pulse.env) as s:
            d = s.d
            overlay = s.overlay_after_shake(640, 400)
            s.driver.use_window("overlay")

            def click(selector, what):
                centre = []
                d.wait_until(lambda: centre.extend(s.driver.script(CENTRE_OF, selector) or []) or centre,
                             what, timeout=20)
                x, y, _, _ = d.geometry(overlay)
                d.run(["xdotool", "mousemove", str(x + centre[0]), str(y + centre[1]), "click", "1"])

            # The page's console errors, for a failure to show.
            s.driver.script(KEEP_ERRORS)

            def recording():
                return s.driver.script("return document.querySelector('[aria-label=\"Stop recording\"]') !== null")

            # The microphone starts: the page records from the server's tone.
            click('[aria-label="Start voice input"]', "the microphone button")
            try:
                d.wait_until(recording, "the recording state", timeout=30)
            except AssertionError as e:
                raise AssertionError(f"{e}; the page's errors: {s.driver.script('return window.__e2e_errors')}; "
                                     f"types: {s.driver.script(TYPES)}; "
                                     f"the program's: {s.program_log()}") from None
            d.wait_until(lambda: pulse.recording_streams() != [], "a recording stream on the server", timeout=30)
            # A second of the tone, then the user ends the recording.
            time.sleep(1)
            click('[aria-label="Stop recording"]', "the stop button")

            # The recording reaches the speech-to-text endpoint.
            with s.model.arrived:
                self.assertTrue(s.model.arrived.wait_for(lambda: s.model.transcriptions, 60),
                                "no transcription request: " + s.program_log())
            [body] = s.model.transcriptions
            audio = base64.b64decode(body["audio"])
            # The page records MP4 where the web view can, else WebM; the
            # bytes are a file of the format named. Before GStreamer 1.24 the
            # web view's recorder never ends its file, and hands over nothing
            # (the README says so).
            self.assertIn(body["format"], ("m4a", "webm"))
            if gstreamer_version() >= (1, 24):
                if body["format"] == "m4a":
                    self.assertEqual(audio[4:8], b"ftyp", audio[:16])
                else:
                    self.assertTrue(audio.startswith(WEBM_MAGIC), audio[:16])
                self.assertGreater(len(audio), 1000)
            d.wait_until(lambda: pulse.recording_streams() == [], "the microphone released", timeout=30)

            # The words the service heard are the question the overlay sends.
            s.model.wait_for(1, s.program_log)
            [(path, question)] = s.model.requests
            self.assertEqual(path, "/api/chat/completions")
            user = [m for m in question["messages"] if m.get("role") == "user"][-1]["content"]
            self.assertIn("What is on my screen?", json.dumps(user))
            d.wait_until(lambda: s.history() != [], "the history entry: " + s.program_log(), timeout=60)
            self.assertEqual(s.history()[0]["query"], "What is on my screen?")


if __name__ == "__main__":
    unittest.main()
