"""The data folder's safety through the headless harness: a corrupt
config.json kept aside before defaults are saved over it, the tidying at start
(folder mode, leftover temporaries of interrupted rewrites), and history files
too big or too odd to load without taking the machine's memory, and a
config.json or history.json that is a pipe refused at once, at start and on
every read, with its log line."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HARNESS = None
SCREEN = {"monitors": [{"x": 0, "y": 0, "width": 1920, "height": 1080,
                        "work_area": {"x": 0, "y": 0, "width": 1920, "height": 1040}}]}
WINDOWS = [{"open_window": {"label": l}} for l in ("overlay", "welcome", "settings")]


def run(config, lines):
    text = "".join(json.dumps(l) + "\n" for l in lines)
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    result = subprocess.run([HARNESS], input=text.encode(), capture_output=True, timeout=RUN_LIMIT_S, env=env)
    assert result.returncode == 0, result.stderr
    return {o["id"]: o for o in map(json.loads, result.stdout.decode().splitlines()) if "id" in o}


# Peak memory is a figure of the release build: under AddressSanitizer the
# harness also holds the allocator's quarantine and shadow memory, so the peak
# checks are left out there (the rest still runs).
PEAK_MEMORY_MEASURABLE = os.environ.get("NIMBREL_SANITIZED") != "1"
# Each harness run of the sanitizer build reads these files several times
# slower, and slower again on a loaded machine.
RUN_LIMIT_S = 60 if PEAK_MEMORY_MEASURABLE else 240


def peak_kib(config, lines):
    """Runs the harness from a fresh Python child and gives the harness's peak
    resident size in KiB (getrusage of that child's only child); 0 where peak
    memory is no figure (the harness then runs without the measuring child)."""
    if not PEAK_MEMORY_MEASURABLE:
        run(config, lines)
        return 0
    text = "".join(json.dumps(l) + "\n" for l in lines)
    measure = ("import resource, subprocess, sys\n"
               "subprocess.run(sys.argv[1:], input=sys.stdin.buffer.read(), capture_output=True, check=True)\n"
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    result = subprocess.run([sys.executable, "-c", measure, HARNESS], input=text.encode(), capture_output=True,
                            timeout=2 * RUN_LIMIT_S, env=env, check=True)
    return int(result.stdout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DataFolderThroughHarness(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.config = self.scratch.name
        self.data = os.path.join(self.config, "nimbrel")
        os.mkdir(self.data, 0o700)

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.data, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def test_a_corrupt_config_is_kept_aside_before_defaults_are_saved(self):
        corrupt = b'{\n  "default_model": "my-own-model",\n  "hand_edited": tru\n}'
        self.write("config.json", corrupt)
        record = run(self.config, [{"invoke": "get_config", "window": "settings", "id": 1}])[1]["ok"]
        self.assertNotEqual(record["default_model"], "my-own-model")  # the defaults: the file does not read
        self.assertEqual(run(self.config, [{"invoke": "save_config_cmd", "window": "settings",
                                            "args": {"config": record}, "id": 2}])[2], {"id": 2, "ok": None})
        self.assertEqual(read(self.path("config.json.bad")), corrupt)
        self.assertEqual(json.loads(read(self.path("config.json"))), record)

        # A readable file is simply replaced, and the kept one stays as it was.
        record["default_model"] = "qwen3"
        run(self.config, [{"invoke": "save_config_cmd", "window": "settings", "args": {"config": record}, "id": 3}])
        self.assertEqual(read(self.path("config.json.bad")), corrupt)
        self.assertEqual(json.loads(read(self.path("config.json")))["default_model"], "qwen3")

        # A second file that does not read is kept beside the first, never over it.
        self.write("config.json", b"{}")
        run(self.config, [{"invoke": "save_config_cmd", "window": "settings", "args": {"config": record}, "id": 4}])
        self.assertEqual(read(self.path("config.json.bad")), corrupt)
        self.assertEqual(read(self.path("config.json.bad.1")), b"{}")

    def test_start_tightens_the_folder_and_removes_leftover_temporaries(self):
        os.chmod(self.data, 0o755)
        leftovers = [".config.json.tmp-a1B2c3", ".history.json.tmp-XyZ123"]
        kept = ["config.json.tmp-a1B2c3", ".audit.log.tmp-abc", "history.json"]
        for name in leftovers + kept:
            self.write(name, b"[]")
        run(self.config, [SCREEN, *WINDOWS, {"setup": {"signed_in": False}}, {"wait": "idle"}])
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        names = set(os.listdir(self.data))
        self.assertFalse(names & set(leftovers))
        self.assertTrue(set(kept) <= names)

    def test_config_and_history_that_are_pipes_are_refused_at_once(self):
        # Nothing ever writes into these FIFOs: a read of either would wait for ever.
        os.mkfifo(self.path("config.json"))
        os.mkfifo(self.path("history.json"))
        lines = [SCREEN, *WINDOWS, {"setup": {"signed_in": False}}, {"wait": "idle"},
                 {"invoke": "get_config", "window": "settings", "id": 1},
                 {"invoke": "get_history", "window": "overlay", "id": 2},
                 {"invoke": "get_history", "window": "overlay", "id": 3}]
        text = "".join(json.dumps(l) + "\n" for l in lines)
        env = dict(os.environ, XDG_CONFIG_HOME=self.config)
        result = subprocess.run([HARNESS], input=text.encode(), capture_output=True, timeout=RUN_LIMIT_S, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        answers = {o["id"]: o for o in map(json.loads, result.stdout.decode().splitlines()) if "id" in o}
        self.assertIn("default_model", answers[1]["ok"])
        self.assertEqual(answers[2]["ok"], [])
        self.assertEqual(answers[3]["ok"], [])
        log = result.stderr.decode().splitlines()
        config_said = [l for l in log if l == f"[settings] {self.path('config.json')} cannot be read as a settings "
                       "record (not a regular file); the default settings are used"]
        history_said = [l for l in log if l == f"[history] {self.path('history.json')} is not a regular file; it "
                        "is not read and the history shows as empty"]
        # At start (the setup hook reads the settings) and at the read after it.
        self.assertGreaterEqual(len(config_said), 2, log)
        self.assertEqual(len(history_said), 2, log)

    def test_a_history_past_64_mib_is_not_read_and_is_moved_aside(self):
        size = 64 * 1024 * 1024 + 1
        with open(self.path("history.json"), "wb") as f:
            f.truncate(size)  # sparse: no disk is used
        lines = [{"invoke": "get_history", "window": "overlay", "id": 1},
                 {"invoke": "delete_session", "window": "overlay", "args": {"id": "x"}, "id": 2}]
        peak = peak_kib(self.config, lines)
        if PEAK_MEMORY_MEASURABLE:
            self.assertLess(peak, 64 * 1024, "the file is never read into memory")
        self.assertEqual(os.path.getsize(self.path("history.json.bad")), size)
        self.assertEqual(read(self.path("history.json")), b"[]")

    def test_a_history_of_many_small_values_loads_in_a_small_multiple_of_its_size(self):
        # 48 MiB of tiny values: a full tree of them would take gigabytes.
        count = 24 * 1024 * 1024
        with open(self.path("history.json"), "wb") as f:
            f.write(b"[" + b"1," * (count - 1) + b"1]")
        size_kib = os.path.getsize(self.path("history.json")) // 1024
        lines = [{"invoke": "get_history", "window": "overlay", "id": 1}]
        peak = peak_kib(self.config, lines)
        if PEAK_MEMORY_MEASURABLE:
            self.assertLess(peak, 3 * size_kib + 64 * 1024)
        self.assertEqual(run(self.config, lines)[1]["ok"], [])
        run(self.config, [{"invoke": "delete_session", "window": "overlay", "args": {"id": "x"}, "id": 2}])
        self.assertEqual(os.path.getsize(self.path("history.json.bad")), size_kib * 1024 + 1)
        self.assertEqual(read(self.path("history.json")), b"[]")

    def small_values_record(self, size):
        """A settings record followed by an unknown member of tiny values up to
        `size` bytes: a full tree of it would take a hundred times its size."""
        record = run(self.config, [{"invoke": "get_config", "window": "settings", "id": 1}])[1]["ok"]
        record["default_model"] = "my-own-model"
        head = json.dumps(record)[:-1].encode() + b', "x": ['
        count = (size - len(head) - 2) // 2
        return head + b"1," * (count - 1) + b"1]}"

    def test_a_config_past_its_bound_is_not_read_and_is_kept_aside(self):
        self.write("config.json.bad", b"an earlier one")
        big = self.small_values_record(20 * 1000 * 1000)
        self.write("config.json", big)
        lines = [{"invoke": "get_config", "window": "settings", "id": 1}]
        baseline = peak_kib(tempfile.mkdtemp(dir=self.config), lines)
        peak = peak_kib(self.config, lines)
        if PEAK_MEMORY_MEASURABLE:
            self.assertLess(peak, baseline + len(big) // 2048, "the file is never read into memory")
        record = run(self.config, lines)[1]["ok"]
        self.assertNotEqual(record["default_model"], "my-own-model")
        run(self.config, [{"invoke": "save_config_cmd", "window": "settings", "args": {"config": record}, "id": 2}])
        self.assertEqual(read(self.path("config.json.bad")), b"an earlier one")
        self.assertEqual(read(self.path("config.json.bad.1")), big)
        self.assertEqual(json.loads(read(self.path("config.json"))), record)

    def test_history_and_config_of_small_values_load_in_a_small_multiple_of_their_size(self):
        # One entry whose values the entry cannot hold, 6 MB of them in each
        # place; and a settings file of as many.
        size = 6 * 1000 * 1000
        head = b'[{"id":"a","timestamp":"t","content_type":"c","context_preview":"p","response":"r",'
        # Per place: the start, the repeated value, the end, and how many entries read.
        places = {
            "an unknown member": (b'"query":"q","tool_calls":[],"x":[', b"1,", b"1]}]", 1),
            "a text given as a list": (b'"tool_calls":[],"query":[', b"1,", b"1]}]", 0),
            "tool calls without their fields": (b'"query":"q","tool_calls":[', b"{},", b"{}]}]", 0),
        }
        lines = [{"invoke": "get_history", "window": "overlay", "id": 1},
                 {"invoke": "get_config", "window": "settings", "id": 2}]
        empty = tempfile.mkdtemp(dir=self.config)
        for place, (start, value, end, entries) in places.items():
            with self.subTest(place=place):
                body = head + start
                text = body + value * ((size - len(body) - len(end)) // len(value)) + end
                self.write("history.json", text)
                self.write("config.json", self.small_values_record(size))
                baseline = peak_kib(empty, lines)
                peak = peak_kib(self.config, lines)
                if PEAK_MEMORY_MEASURABLE:
                    self.assertLess(peak, baseline + 3 * len(text) // 1024, f"baseline {baseline} KiB")
                answers = run(self.config, lines)
                self.assertEqual(len(answers[1]["ok"]), entries)
                self.assertNotEqual(answers[2]["ok"]["default_model"], "my-own-model")

    def test_tool_call_args_of_many_small_values_answer_in_a_small_multiple_of_their_size(self):
        # One entry whose tool call holds 6 MB of tiny values in its args: they
        # belong to the entry, so they are kept, answered and written back as
        # the file has them (as values: keys sorted, numbers in their one form).
        size = 6 * 1000 * 1000
        head = (b'[{"id":"a","timestamp":"t","content_type":"c","context_preview":"p","query":"q","response":"r",'
                b'"tool_calls":[{"tool":"t","result":"r","duration_ms":1,"approved_by":"u","args":{"b":[')
        end = b'1],"a":[-0,1E2,1e15,"\\u00e9\\/",{}]}}]}]'
        text = head + b"1," * ((size - len(head) - len(end)) // 2) + end
        self.write("history.json", text)
        lines = [{"invoke": "get_history", "window": "overlay", "id": 1}]
        baseline = peak_kib(tempfile.mkdtemp(dir=self.config), lines)
        peak = peak_kib(self.config, lines)
        if PEAK_MEMORY_MEASURABLE:
            self.assertLess(peak, baseline + 3 * len(text) // 1024, f"baseline {baseline} KiB")
        self.assertEqual(run(self.config, lines)[1]["ok"], json.loads(text))
        # Rewritten by a change, the file holds the same values and answers them again.
        run(self.config, [{"invoke": "delete_session", "window": "overlay", "args": {"id": "x"}, "id": 2}])
        self.assertEqual(json.loads(read(self.path("history.json"))), json.loads(text))
        self.assertEqual(run(self.config, lines)[1]["ok"], json.loads(text))


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
