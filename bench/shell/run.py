#!/usr/bin/env python3
"""Shell figures for the benchmark notes (bench/README.md), measured under Xvfb with
openbox: start-up to the welcome window mapped, idle memory as PSS summed over
the program and its WebKit processes (four static windows), and the hidden
overlay's show request to mapped. Not a test: it only prints figures.

Usage: bench/shell/run.py <build folder> [rounds]
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from desktop import Desktop, pss_kib  # noqa: E402


def group_pids(pgid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.getpgid(int(name)) == pgid:
                    out.append(int(name))
            except OSError:
                pass
    return out


def one_round(program):
    env = {"NIMBREL_E2E_SHORTCUT": "Ctrl+Alt+O", "NIMBREL_E2E_SHORTCUT_WINDOW": "overlay"}
    with Desktop(program, env=env) as d:
        t0 = time.monotonic()
        app = d.launch()
        while True:
            ids = d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"])
            if ids:
                break
            if time.monotonic() - t0 > 30:
                raise RuntimeError("no welcome window")
            time.sleep(0.005)
        d.expect("loaded welcome")
        startup = time.monotonic() - t0
        d.expect("loaded overlay")
        time.sleep(5)  # idle
        pids = group_pids(app.pid)
        pss = sum(pss_kib(p) for p in pids)
        webprocs = sum(1 for p in pids if "WebKitWebProcess" in open(f"/proc/{p}/cmdline").read())
        [overlay] = d.by_role("overlay")
        t1 = time.monotonic()
        subprocess.run(["xdotool", "key", "ctrl+alt+o"], env=d.env, check=True)
        while d.map_state(overlay) != "IsViewable":
            time.sleep(0.001)
        show = time.monotonic() - t1
        return startup, pss, webprocs, show, len(pids)


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    program = os.path.join(build, "tests", "nimbrel-shell-e2e")
    results = [one_round(program) for _ in range(rounds)]
    med = lambda i: statistics.median(r[i] for r in results)  # noqa: E731
    print(f"rounds: {rounds}")
    print(f"start-up to welcome window mapped: {med(0) * 1000:.0f} ms (median)")
    print(f"idle PSS, program + WebKit processes ({results[0][4]} processes, "
          f"{results[0][2]} web process): {med(1) / 1024:.0f} MB (median)")
    print(f"overlay show request (key press) to mapped: {med(3) * 1000:.0f} ms (median, "
          f"includes xdotool start-up)")


if __name__ == "__main__":
    main()
