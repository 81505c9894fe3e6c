#!/usr/bin/env python3
"""Writes settings records the way Python's json module does, as the reference
for the C++ writers.

  config_oracle.py default <managed_endpoint> <profile folder or "">
      the default record
  config_oracle.py rewrite < record.json
      the record given on standard input (any key order), put into field order

Output: the pretty form (indent=2), a NUL byte, the compact form.
"""
import json
import sys

FIELDS = [
    "provider", "ollama_base_url", "openai_api_key", "groq_api_key", "anthropic_api_key",
    "default_model", "vision_model", "stt_model", "system_prompt", "reversal_threshold",
    "window_ms", "min_displacement", "cooldown_ms", "capture_radius", "overlay_width",
    "overlay_height", "enable_tools", "allowed_tool_categories", "always_ask_before_ui_control",
    "max_tool_iterations", "auto_dismiss_short_responses", "auto_dismiss_word_threshold",
    "auto_dismiss_delay_ms", "quick_actions_enabled", "history_max_entries", "read_allowed_roots",
    "clean_responses", "managed_endpoint", "agent", "agent_folder", "hermes_remote", "remote",
    "agent_models",
]
REMOTE_FIELDS = ["host", "port", "user", "key_path", "command", "folder"]


def default_record(managed_endpoint, profile):
    return {
        "provider": "managed",
        "ollama_base_url": "http://localhost:11434",
        "openai_api_key": "",
        "groq_api_key": "",
        "anthropic_api_key": "",
        "default_model": "llama3.2",
        "vision_model": "",
        "stt_model": "",
        "system_prompt": "You are a helpful AI assistant. Be concise and direct.",
        "reversal_threshold": 3,
        "window_ms": 600,
        "min_displacement": 30,
        "cooldown_ms": 2000,
        "capture_radius": 350,
        "overlay_width": 440,
        "overlay_height": 520,
        "enable_tools": True,
        "allowed_tool_categories": ["Screen", "Clipboard", "FileRead", "FileWrite", "Browser",
                                    "Shell", "UIControl"],
        "always_ask_before_ui_control": False,
        "max_tool_iterations": 10,
        "auto_dismiss_short_responses": True,
        "auto_dismiss_word_threshold": 40,
        "auto_dismiss_delay_ms": 5000,
        "quick_actions_enabled": True,
        "history_max_entries": 50,
        "read_allowed_roots": [profile] if profile else [],
        "clean_responses": False,
        "managed_endpoint": managed_endpoint,
        "agent": "builtin",
        "agent_folder": "",
        "hermes_remote": False,
        "remote": {"host": "", "port": 22, "user": "", "key_path": "", "command": "hermes",
                   "folder": ""},
        "agent_models": {},
    }


def in_field_order(rec):
    if sorted(rec) != sorted(FIELDS):
        raise SystemExit("record keys differ from the field list")
    out = {k: rec[k] for k in FIELDS}
    out["remote"] = {k: rec["remote"][k] for k in REMOTE_FIELDS}
    out["agent_models"] = dict(sorted(rec["agent_models"].items()))
    return out


def main():
    if sys.argv[1] == "default":
        rec = default_record(sys.argv[2], sys.argv[3])
    else:
        rec = in_field_order(json.loads(sys.stdin.buffer.read().decode("utf-8")))
    pretty = json.dumps(rec, indent=2, ensure_ascii=False)
    compact = json.dumps(rec, separators=(",", ":"), ensure_ascii=False)
    sys.stdout.buffer.write(pretty.encode("utf-8") + b"\0" + compact.encode("utf-8"))


main()
