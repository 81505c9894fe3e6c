"""The core through the headless harness: command routing and argument
errors, window events and the harness's own line handling."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HARNESS = None


def run(lines, timeout=60, config_home=None):
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, XDG_CONFIG_HOME=config_home or scratch)
        text = "".join(json.dumps(l) + "\n" if not isinstance(l, str) else l + "\n" for l in lines)
        result = subprocess.run([HARNESS], input=text.encode(), capture_output=True, timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr
    return [json.loads(l) for l in result.stdout.decode().splitlines()]


def answers(out):
    return {o["id"]: o for o in out if "id" in o}


class Harness(unittest.TestCase):
    def test_unknown_commands(self):
        out = run([
            {"invoke": "Show_Settings", "window": "overlay", "id": 1},
            {"invoke": "app_info ", "window": "settings", "id": 2},
            {"invoke": "approve_tool_call ", "window": "overlay", "args": {"callId": "a"}, "id": 3},
        ])
        a = answers(out)
        self.assertEqual(a[1]["err"], "Command Show_Settings not found")
        self.assertEqual(a[2]["err"], "Command app_info  not found")
        self.assertEqual(a[3]["err"], "Command approve_tool_call  not found")
        self.assertEqual([o for o in out if "id" not in o], [])

    def test_argument_errors(self):
        out = run([
            {"invoke": "approve_tool_call", "window": "overlay", "args": {}, "id": 1},
            {"invoke": "approve_tool_call", "window": "overlay", "args": {"callId": 5}, "id": 2},
            {"invoke": "reject_tool_call", "window": "overlay", "args": {"callId": "c", "reason": 7}, "id": 3},
            {"invoke": "reject_tool_call", "window": "overlay", "id": 4},
        ])
        a = answers(out)
        self.assertEqual(a[1]["err"], "invalid args `callId` for command `approve_tool_call`: "
                                      "command approve_tool_call missing required key callId")
        self.assertEqual(a[2]["err"], "invalid args `callId` for command `approve_tool_call`: "
                                      "invalid type: integer `5`, expected a string")
        self.assertEqual(a[3]["err"], "invalid args `reason` for command `reject_tool_call`: "
                                      "invalid type: integer `7`, expected a string")
        self.assertEqual(a[4]["err"], "invalid args `callId` for command `reject_tool_call`: "
                                      "command reject_tool_call missing required key callId")

    def test_answers_for_unknown_call_ids_are_null(self):
        out = run([
            {"invoke": "approve_tool_call", "window": "overlay", "args": {"callId": "nope"}, "id": 1},
            {"invoke": "reject_tool_call", "window": "toast", "args": {"callId": "nope", "reason": None}, "id": 2},
            {"invoke": "reject_tool_call", "window": "", "args": {"callId": "nope", "extra": [1]}, "id": 3},
        ])
        a = answers(out)
        for i in (1, 2, 3):
            self.assertEqual(a[i], {"id": i, "ok": None})

    def test_welcome_close_hides(self):
        out = run([
            {"open_window": {"label": "welcome"}},
            {"open_window": {"label": "settings"}},
            {"close": "welcome"},
            {"close": "settings"},
        ])
        ops = [o for o in out if "op" in o]
        self.assertEqual(ops, [
            {"op": "window.create", "label": "welcome", "url": "index.html", "visible": False},
            {"op": "window.create", "label": "settings", "url": "index.html", "visible": False},
            {"op": "window.hide", "label": "welcome"},
            {"op": "window.destroyed", "label": "settings"},
        ])

    def test_harness_lines(self):
        out = run([
            "not json",
            {"nothing": 1},
            {"endpoint": "service", "url": "https://example.com"},
            {"endpoint": "service", "url": "http://127.0.0.1.example.com"},
            {"endpoint": "service", "url": "http://127.0.0.1:4000"},
            {"advance_ms": 5000},
            {"pointer": {"x": 1, "y": 2}},
            {"wait": "idle"},
            {"invoke": "approve_tool_call", "window": "overlay", "args": {"callId": "x"}, "id": "last"},
        ])
        errors = [o["error"] for o in out if "error" in o]
        self.assertEqual(len(errors), 4)
        self.assertEqual(out[-1], {"id": "last", "ok": None})

    def test_settings_commands(self):
        with tempfile.TemporaryDirectory() as config:
            out = run([
                {"invoke": "save_config_cmd", "window": "settings", "args": {"config": {}}, "id": 1},
                {"invoke": "get_config", "window": "overlay", "id": 2},
            ], config_home=config)
            a = answers(out)
            self.assertEqual(a[1]["err"], "invalid args `config` for command `save_config_cmd`: "
                                          "missing field `default_model`")
            self.assertFalse(os.path.exists(os.path.join(config, "nimbrel", "config.json")))
            record = a[2]["ok"]
            self.assertEqual(len(record), 33)
            self.assertEqual(list(record)[:3], ["provider", "ollama_base_url", "openai_api_key"])
            self.assertEqual(list(record)[-1], "agent_models")

            record["default_model"] = "qwen3"
            record["agent"] = "claude"
            out = run([
                {"invoke": "save_config_cmd", "window": "settings", "args": {"config": record}, "id": 3},
                {"invoke": "get_config", "window": "overlay", "id": 4},
            ], config_home=config)
            a = answers(out)
            self.assertEqual(a[3], {"id": 3, "ok": None})
            self.assertIn({"event": "config-updated", "to": None, "payload": {"default_model": "qwen3"}}, out)
            self.assertEqual(a[4]["ok"], record)
            with open(os.path.join(config, "nimbrel", "config.json"), encoding="utf-8") as f:
                self.assertEqual(f.read(), json.dumps(record, indent=2, ensure_ascii=False))

    def test_history_commands_on_an_empty_folder(self):
        out = run([
            {"invoke": "get_history", "window": "overlay", "id": 1},
            {"invoke": "delete_session", "window": "overlay", "args": {}, "id": 2},
            {"invoke": "clear_history", "window": "overlay", "id": 3},
        ])
        a = answers(out)
        self.assertEqual(a[1]["ok"], [])
        self.assertEqual(a[2]["err"], "invalid args `id` for command `delete_session`: "
                                      "command delete_session missing required key id")
        self.assertEqual(a[3], {"id": 3, "ok": None})

    def test_guards_answer_after_the_arguments_are_read(self):
        out = run([
            {"invoke": "app_info", "window": "overlay", "id": 1},
            {"invoke": "update_status", "window": "welcome", "id": 2},
            {"invoke": "account_sign_in", "window": "overlay", "args": {}, "id": 3},
            {"invoke": "account_sign_in", "window": "overlay", "args": {"create": "yes"}, "id": 4},
            {"invoke": "account_sign_in", "window": "overlay", "args": {"create": False}, "id": 5},
        ])
        a = answers(out)
        self.assertEqual(a[1]["err"], "Only the account screens can do this.")
        self.assertEqual(a[2]["err"], "Only the notice and Settings can do this.")
        self.assertEqual(a[3]["err"], "invalid args `create` for command `account_sign_in`: "
                                      "command account_sign_in missing required key create")
        self.assertEqual(a[4]["err"], "invalid args `create` for command `account_sign_in`: "
                                      "invalid type: string \"yes\", expected a boolean")
        self.assertEqual(a[5]["err"], "Only the account screens can do this.")
        self.assertFalse([o for o in out if "op" in o and o["op"] == "open"])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
