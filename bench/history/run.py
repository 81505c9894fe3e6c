#!/usr/bin/env python3
"""Peak memory of the headless harness answering get_history from a large
history.json, beside the file's own size: a file of tiny values that are not
entries, one entry holding tiny values it cannot hold (an unknown member), one
entry whose tool call arguments hold tiny values (kept: they belong to the
entry), one of minimal valid entries, one of entries with 2 KB answers, and one
just past the 64 MiB limit (never read). Then get_config from a config.json of
tiny values under its 1 MiB bound and from one of 20 MB (never read).
Usage: bench/history/run.py [build folder] [MiB]"""
import json
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 48
harness = os.path.join(build, "nimbrel-harness")
ASK = b'{"invoke": "get_history", "window": "overlay", "id": 1}\n'
ASK_CONFIG = b'{"invoke": "get_config", "window": "settings", "id": 1}\n'
MEASURE = ("import resource, subprocess, sys\n"
           "subprocess.run(sys.argv[1:], input=sys.stdin.buffer.read(), capture_output=True, check=True)\n"
           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")


def peak_mib(write, name="history.json", ask=ASK):
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, "nimbrel")
        os.mkdir(folder, 0o700)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            write(f)
        size = os.path.getsize(path) / 2**20
        env = dict(os.environ, XDG_CONFIG_HOME=home)
        out = subprocess.run([sys.executable, "-c", MEASURE, harness], input=ask, capture_output=True, env=env,
                             check=True)
        return size, int(out.stdout) / 1024


def tiny_values(f):
    count = mib * 2**20 // 2
    f.write(b"[" + b"1," * (count - 1) + b"1]")


ENTRY_HEAD = (b'[{"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q","response":"r",'
              b'"tool_calls":[{"tool":"t","result":"r","duration_ms":1,"approved_by":"u","args":[')


def entry_with_unknown_member(f):
    head = ENTRY_HEAD.replace(b'"tool_calls":[{', b'"x":[1],"tool_calls":[{').replace(b'"args":[', b'"x":[')
    count = (mib * 2**20 - len(head)) // 2
    f.write(head + b"1," * (count - 1) + b'1],"args":null}]}]')


def entry_with_tiny_arguments(f):
    count = (mib * 2**20 - len(ENTRY_HEAD)) // 2
    f.write(ENTRY_HEAD + b"1," * (count - 1) + b"1]}]}]")


def config_of_tiny_values(size):
    def write(f):
        head = b'{"default_model":"m","vision_model":"","system_prompt":"s","x":['
        count = (size - len(head)) // 2
        f.write(head + b"1," * (count - 1) + b"1]}")
    return write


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
for name, write in (("tiny values", tiny_values), ("one entry of tiny values it cannot hold", entry_with_unknown_member),
                    ("one entry whose tool call arguments are tiny values", entry_with_tiny_arguments),
                    ("minimal entries", minimal_entries),
                    ("entries with 2 KB answers", typical_entries), ("past 64 MiB", past_the_limit)):
    size, peak = peak_mib(write)
    print(f"{name}: file {size:.0f} MiB, harness peak {peak:.0f} MiB "
          f"({(peak - baseline) / size:.1f}x the file above the empty-history peak)")

_, baseline = peak_mib(lambda f: f.write(b"{}"), "config.json", ASK_CONFIG)
print(f"config.json of no fields: harness peak {baseline:.0f} MiB")
for name, size in (("config.json of tiny values under its 1 MiB bound", 1000 * 1000),
                   ("config.json of tiny values, 20 MB", 20 * 1000 * 1000)):
    size, peak = peak_mib(config_of_tiny_values(size), "config.json", ASK_CONFIG)
    print(f"{name}: file {size:.1f} MiB, harness peak {peak:.0f} MiB "
          f"({(peak - baseline) / size:.1f}x the file above the no-fields peak)")
