#!/usr/bin/env python3
"""Peak memory of the headless harness answering get_history from a large
history.json, beside the file's own size: a file of tiny values that are not
entries, one entry holding tiny values it cannot hold (an unknown member), one
entry whose tool call arguments hold tiny values (kept: they belong to the
entry), one entry whose tool call arguments are short floats whose writer's
form is longer (1e15, -0, 1e-7: an array of them, an object of them), many
small tool calls whose arguments are such floats (object and array form),
entries holding many small tool calls (one entry and many, object
and array form), minimal valid entries (object and array form), entries with
2 KB answers, and a file just past the 64 MiB limit (never read). For each
shape that reads, the loader's own peak too (history_load_bench: the file
loaded as a change loads it, no answer built). Then get_config from a
config.json of tiny values under its 1 MiB bound and from one of 20 MB (never
read).
Usage: bench/history/run.py [build folder] [MiB]"""
import json
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 48
harness = os.path.join(build, "nimbrel-harness")
loader = os.path.join(build, "src", "history", "history_load_bench")
subprocess.run(["cmake", "--build", build, "--target", "history_load_bench"], check=True, capture_output=True)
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


def loader_peak_mib(write):
    """The loader's peak above its own start, and the file's size, in MiB."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "history.json")
        with open(path, "wb") as f:
            write(f)
        size = os.path.getsize(path) / 2**20
        before, after = map(int, subprocess.run([loader, folder], capture_output=True, check=True).stdout.split())
        return size, (after - before) / 1024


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


def arguments_of_keys(key_length):
    """One entry whose tool call arguments are one object of numbered keys,
    not in byte order ("10" before "2"), so the object is sorted when read."""
    def write(f):
        key = b"k" * key_length
        members = []
        size = len(ENTRY_HEAD) + 8
        i = 0
        while size < mib * 2**20:
            member = b'"' + key + str(i).encode() + b'":0'
            members.append(member)
            size += len(member) + 1
            i += 1
        f.write(ENTRY_HEAD.replace(b'"args":[', b'"args":{') + b",".join(members) + b"}}]}]")
    return write


def arguments_of_floats(value, as_object):
    """One entry whose tool call arguments are one array of `value`, or one
    object of numbered keys (not in byte order) each holding it."""
    def write(f):
        members = []
        size = len(ENTRY_HEAD) + 8
        i = 0
        while size < mib * 2**20:
            member = (b'"' + str(i).encode() + b'":' + value) if as_object else value
            members.append(member)
            size += len(member) + 1
            i += 1
        head = ENTRY_HEAD.replace(b'"args":[', b'"args":{') if as_object else ENTRY_HEAD
        f.write(head + b",".join(members) + (b"}}]}]" if as_object else b"]}]}]"))
    return write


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


CALL_OBJECT = b'{"tool":"t","args":{},"result":"","duration_ms":0,"approved_by":""}'
CALL_ARRAY = b'["t",{},"",0,""]'
ENTRY_OBJECT = b'{"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q","response":"r",'
ENTRY_ARRAY = b'["a","t","c","p","q","r",'


def one_entry_of_calls(call, head, tail):
    def write(f):
        count = (mib * 2**20 - len(head) - len(tail) - 4) // (len(call) + 1)
        f.write(b"[" + head + b"[" + b",".join([call] * count) + b"]" + tail + b"]")
    return write


def entries_of_calls(call, head, tail, per_entry=10):
    def write(f):
        one = head + b"[" + b",".join([call] * per_entry) + b"]" + tail
        f.write(b"[" + b",".join([one] * (mib * 2**20 // (len(one) + 1))) + b"]")
    return write


CALL_FLOATS_OBJECT = b'{"tool":"t","args":{"x":1e15,"y":[1e-7,-0]},"result":"","duration_ms":0,"approved_by":""}'
CALL_FLOATS_ARRAY = b'["t",{"x":1e15,"y":[1e-7,-0]},"",0,""]'


def minimal_entries_array_form(f):
    one = ENTRY_ARRAY + b"[]]"
    f.write(b"[" + b",".join([one] * (mib * 2**20 // (len(one) + 1))) + b"]")


def past_the_limit(f):
    f.truncate(64 * 2**20 + 1)


_, baseline = peak_mib(lambda f: f.write(b"[]"))
print(f"empty history: harness peak {baseline:.0f} MiB")
SHAPES = (
    ("tiny values", tiny_values),
    ("one entry of tiny values it cannot hold", entry_with_unknown_member),
    ("one entry whose tool call arguments are tiny values", entry_with_tiny_arguments),
    ("one entry whose tool call arguments are many short keys out of order", arguments_of_keys(0)),
    ("one entry whose tool call arguments are 1 KB keys out of order", arguments_of_keys(1000)),
    ("one entry whose tool call arguments are an array of 1e15", arguments_of_floats(b"1e15", False)),
    ("one entry whose tool call arguments are an object of 1e15", arguments_of_floats(b"1e15", True)),
    ("one entry whose tool call arguments are an array of -0", arguments_of_floats(b"-0", False)),
    ("one entry whose tool call arguments are an object of 1e-7", arguments_of_floats(b"1e-7", True)),
    ("entries of 10 small tool calls with float arguments, object form",
     entries_of_calls(CALL_FLOATS_OBJECT, ENTRY_OBJECT + b'"tool_calls":', b"}")),
    ("entries of 10 small tool calls with float arguments, array form",
     entries_of_calls(CALL_FLOATS_ARRAY, ENTRY_ARRAY, b"]")),
    ("one entry of small tool calls, object form", one_entry_of_calls(CALL_OBJECT, ENTRY_OBJECT + b'"tool_calls":', b"}")),
    ("one entry of small tool calls, array form", one_entry_of_calls(CALL_ARRAY, ENTRY_ARRAY, b"]")),
    ("entries of 10 small tool calls, object form", entries_of_calls(CALL_OBJECT, ENTRY_OBJECT + b'"tool_calls":', b"}")),
    ("entries of 10 small tool calls, array form", entries_of_calls(CALL_ARRAY, ENTRY_ARRAY, b"]")),
    ("minimal entries", minimal_entries),
    ("minimal entries, array form", minimal_entries_array_form),
    ("entries with 2 KB answers", typical_entries),
    ("past 64 MiB", past_the_limit),
)
for name, write in SHAPES:
    size, peak = peak_mib(write)
    line = (f"{name}: file {size:.0f} MiB, harness peak {peak:.0f} MiB "
            f"({(peak - baseline) / size:.1f}x the file above the empty-history peak)")
    if write is not past_the_limit:
        _, loaded = loader_peak_mib(write)
        line += f"; loader alone {loaded:.0f} MiB ({loaded / size:.1f}x the file)"
    print(line)

_, baseline = peak_mib(lambda f: f.write(b"{}"), "config.json", ASK_CONFIG)
print(f"config.json of no fields: harness peak {baseline:.0f} MiB")
for name, size in (("config.json of tiny values under its 1 MiB bound", 1000 * 1000),
                   ("config.json of tiny values, 20 MB", 20 * 1000 * 1000)):
    size, peak = peak_mib(config_of_tiny_values(size), "config.json", ASK_CONFIG)
    print(f"{name}: file {size:.1f} MiB, harness peak {peak:.0f} MiB "
          f"({(peak - baseline) / size:.1f}x the file above the no-fields peak)")
