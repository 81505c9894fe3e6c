#!/usr/bin/env python3
"""Checks files written by the history unit against Python's json module.

  json_oracle.py history FILE   history.json == json.dumps(list, indent=2, ensure_ascii=False),
                                entry keys in field order, keys inside args sorted
  json_oracle.py audit FILE     every line == json.dumps(obj, sort_keys=True,
                                separators=(',', ':'), ensure_ascii=False) + LF
Exit status 0 when the file passes; the first difference goes to stderr.
"""
import json
import re
import sys

ENTRY_KEYS = ["id", "timestamp", "content_type", "context_preview", "query", "response", "tool_calls"]
CALL_KEYS = ["tool", "args", "result", "duration_ms", "approved_by"]
LINE_KEYS = ["approved_by", "args", "duration_ms", "result", "tool", "ts"]
TS = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def sorted_everywhere(value):
    if isinstance(value, dict):
        keys = list(value.keys())
        return keys == sorted(keys) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


def check_history(path):
    text = open(path, "rb").read().decode("utf-8")
    data = json.loads(text)
    want = json.dumps(data, indent=2, ensure_ascii=False)
    if want != text:
        sys.stderr.write("history text differs\n--- python\n%s\n--- file\n%s\n" % (want, text))
        return 1
    for entry in data:
        if list(entry.keys()) != ENTRY_KEYS:
            sys.stderr.write("entry keys %r\n" % list(entry.keys()))
            return 1
        for call in entry["tool_calls"]:
            if list(call.keys()) != CALL_KEYS or not sorted_everywhere(call["args"]):
                sys.stderr.write("tool call keys %r\n" % (call,))
                return 1
    return 0


def check_audit(path):
    raw = open(path, "rb").read()
    if not raw.endswith(b"\n"):
        sys.stderr.write("file does not end with a line feed\n")
        return 1
    for line in raw.decode("utf-8").split("\n")[:-1]:
        obj = json.loads(line)
        want = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        if want != line or list(obj.keys()) != LINE_KEYS or not TS.match(obj["ts"]):
            sys.stderr.write("audit line differs\n--- python\n%s\n--- file\n%s\n" % (want, line))
            return 1
    return 0


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    sys.exit(check_history(path) if mode == "history" else check_audit(path))
