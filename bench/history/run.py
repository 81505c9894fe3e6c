#!/usr/bin/env python3
"""Peak memory of the headless harness answering get_history from a large
history.json, beside the file's own size: a file of tiny values that are not
entries, one of minimal valid entries, one of entries with 2 KB answers, and
one just past the 64 MiB limit (never read). Usage: bench/history/run.py [build folder] [MiB]"""
import json
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 48
harness = os.path.join(build, "nimbrel-harness")
ASK = b'{"invoke": "get_history", "window": "overlay", "id": 1}\n'
MEASURE = ("import resource, subprocess, sys\n"
           "subprocess.run(sys.argv[1:], input=sys.stdin.buffer.read(), capture_output=True, check=True)\n"
           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")


def peak_mib(write):
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, "nimbrel")
        os.mkdir(folder, 0o700)
        path = os.path.join(folder, "history.json")
        with open(path, "wb") as f:
            write(f)
        size = os.path.getsize(path) / 2**20
        env = dict(os.environ, XDG_CONFIG_HOME=home)
        out = subprocess.run([sys.executable, "-c", MEASURE, harness], input=ASK, capture_output=True, env=env,
                             check=True)
        return size, int(out.stdout) / 1024


def tiny_values(f):
    count = mib * 2**20 // 2
    f.write(b"[" + b"1," * (count - 1) + b"1]")


def minimal_entries(f):
    one = json.dumps({"id": "a", "timestamp": "t", "content_type": "c", "context_preview": "p", "query": "q",
                      "response": "r", "tool_calls": []}, separators=(",", ":")).encode()
    f.write(b"[" + b",".join([one] * (mib * 2**20 // (len(one) + 1))) + b"]")


def typical_entries(f):
    one = json.dumps({"id": "0b5e7c1e-8a44-4a57-9c55-3f0d7f2b8e11", "timestamp": "2026-12-14T16:38:58.250+00:00",
                      "content_type": "text", "context_preview": "p" * 200, "query": "q" * 300,
                      "response": "r" * 2000, "tool_calls": []}, indent=2).encode()
    f.write(b"[" + b",".join([one] * (mib * 2**20 // (len(one) + 1))) + b"]")


def past_the_limit(f):
    f.truncate(64 * 2**20 + 1)


_, baseline = peak_mib(lambda f: f.write(b"[]"))
print(f"empty history: harness peak {baseline:.0f} MiB")
for name, write in (("tiny values", tiny_values), ("minimal entries", minimal_entries),
                    ("entries with 2 KB answers", typical_entries), ("past 64 MiB", past_the_limit)):
    size, peak = peak_mib(write)
    print(f"{name}: file {size:.0f} MiB, harness peak {peak:.0f} MiB "
          f"({(peak - baseline) / size:.1f}x the file above the empty-history peak)")
