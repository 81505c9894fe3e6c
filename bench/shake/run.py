#!/usr/bin/python3
"""The shake path of the shipped program beside a minimal reference, in one run.

For each screen size (1920x1080 and 3840x2160) a private Xvfb with openbox,
a session bus with an unlocked gnome-keyring holding a session record (so the
program starts signed in, no browser), then:
  - the shipped program, with bench/shake/event_marks preloaded to note when
    each event reaches the pages: shakes made with XTest, printing p50/p95 of
    last motion -> overlay viewable and last motion -> "context-ready" sent;
  - the minimal reference (bench/shake/reference.c: same rule on XI2 raw
    motion, maps a window): the same shakes, last motion -> window viewable.
The first shake after start is reported apart from the later ones (which
follow two warm-up shakes). At 1920x1080 also: CPU time per pointer motion of
both (both listening, measured in alternating rounds, the medians compared);
idle CPU over --idle seconds of the whole program process (threads that ended
included) with no window shown and with the welcome window shown (signed
out), beside a bare WebKitGTK window (bare_webkit.c) over the same time; the
start-up to the welcome window mapped and the idle memory (PSS of the
program and its WebKit processes). At both sizes also the capture of the
screen, the program's beside a kept XShm segment and a row copy.

Usage: bench/shake/run.py [build folder] [--shakes N] [--idle S]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from desktop import Desktop, pss_kib, session_bus_with_keyring  # noqa: E402

SIZES = ["1920x1080", "3840x2160"]
WARM_UP = 2
MOTION_ROUNDS = 5


def sign_in(d):
    """A session record in the keyring, as a finished sign-in leaves it, and the
    welcome of this version marked as seen."""
    record = json.dumps({"refresh_token": "rt_bench", "email": "bench@example.org", "name": "Bench",
                         "verified_at": int(time.time())})
    subprocess.run(["secret-tool", "store", "--label=Nimbrel session", "service", "Nimbrel", "key", "session"],
                   input=record.encode(), env=d.env, check=True, timeout=30)
    folder = os.path.join(d.env["XDG_CONFIG_HOME"], "nimbrel")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "welcome_version"), "w") as f:
        f.write("2.0.0")


def launch_program(d, build, marks):
    d.env["LD_PRELOAD"] = os.path.join(build, "bench", "shake", "libshake_event_marks.so")
    d.env["NIMBREL_BENCH_EVENT_MARKS"] = marks
    try:
        return d.launch()
    finally:
        d.env.pop("LD_PRELOAD")
        d.env.pop("NIMBREL_BENCH_EVENT_MARKS")


def driver(d, build, *args, timeout=600):
    r = subprocess.run([os.path.join(build, "bench", "shake", "shake_driver"), *map(str, args)], env=d.env,
                       capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"shake_driver {args}: {r.stderr}\nprogram: {d.stderr()[-1500:]}")
    return r.stdout


def run_shakes(d, build, count, marks=None):
    """The first shake after start, then (after the warm-up shakes) the
    later ones: (first shown, first ready), (shown list, ready list)."""
    args = ["shakes", count + WARM_UP] + ([marks] if marks else [])
    rows = [tuple(float(v) for v in line.split()) for line in driver(d, build, *args).splitlines()]
    later = rows[WARM_UP:]
    return (rows[0][0], rows[0][1]), ([r[0] for r in later], [r[1] for r in later])


def pct(values, q):
    good = sorted(v for v in values if v >= 0)
    if not good:
        return float("nan")
    return good[min(len(good) - 1, int(round(q / 100 * (len(good) - 1))))]


def figure(values):
    missed = sum(1 for v in values if v < 0)
    text = f"p50 {pct(values, 50):6.1f} ms  p95 {pct(values, 95):6.1f} ms"
    return text + (f"  ({missed} missed)" if missed else "")


def stop(d, proc):
    Desktop._end(proc)
    d.procs.remove(proc)


def cpu_seconds(pid):
    """The processor time of the whole process, every thread it has had
    included: utime + stime of /proc/<pid>/stat count the threads that have
    ended too (the per-thread counts of /proc/<pid>/task would miss them).
    They step in clock ticks (10 ms), 0.017 % of a core over 60 s."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def group_cpu_seconds(pgid):
    """CPU of every process in the group (the program and WebKit's helpers), by pid."""
    out = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.getpgid(int(name)) == pgid:
                    out[int(name)] = cpu_seconds(int(name))
            except OSError:
                pass
    return out


def idle_share(pgids, seconds):
    """Percent of one core that each process group used over `seconds`: the
    whole group, and its first process (the program itself) alone."""
    before = [group_cpu_seconds(p) for p in pgids]
    time.sleep(seconds)
    after = [group_cpu_seconds(p) for p in pgids]
    return [(sum(a[pid] - b.get(pid, 0) for pid in a) / seconds * 100, (a[p] - b[p]) / seconds * 100)
            for p, a, b in zip(pgids, after, before)]


def group_pss_mib(pgid):
    return sum(pss_kib(pid) for pid in group_cpu_seconds(pgid)) / 1024


def size_round(build, size, shakes, with_extras, idle):
    out = {}
    with Desktop(os.path.join(build, "nimbrel"), size=size) as d:
        session_bus_with_keyring(d)
        sign_in(d)
        capture = subprocess.run([os.path.join(build, "bench", "shake", "shake_capture_bench")], env=d.env,
                                 capture_output=True, text=True, timeout=120, check=True)
        out["capture"] = tuple(float(v) for v in capture.stdout.split())
        marks = os.path.join(d.home, "marks")
        app = launch_program(d, build, marks)
        time.sleep(4)  # the pages load; the start-up notice closes after 3 s
        out["program"] = run_shakes(d, build, shakes, marks)
        if with_extras:
            ref = d.start([os.path.join(build, "bench", "shake", "shake_reference")])
            time.sleep(1)
            # Both listen throughout; their measurements alternate, so that
            # each meets the machine as the other does, and the medians count.
            out["program_motion_runs"], out["reference_motion_runs"] = [], []
            for _ in range(MOTION_ROUNDS):
                out["program_motion_runs"].append(float(driver(d, build, "motions", 3000, app.pid)))
                out["reference_motion_runs"].append(float(driver(d, build, "motions", 3000, ref.pid)))
            stop(d, ref)
            # Idle beside a bare WebKitGTK window, both measured over the same time.
            bare = d.start([os.path.join(build, "bench", "shake", "shake_bare_webkit")])
            time.sleep(6)
            out["idle_hidden"], out["idle_bare_webkit"] = idle_share([app.pid, bare.pid], idle)
            out["idle_load"] = os.getloadavg()
            stop(d, bare)
            out["pss"] = group_pss_mib(app.pid)
        stop(d, app)
        ref = d.start([os.path.join(build, "bench", "shake", "shake_reference")])
        time.sleep(0.5)
        out["reference"] = run_shakes(d, build, shakes)
        stop(d, ref)
    if with_extras:
        # Signed out: the welcome window stays on screen.
        with Desktop(os.path.join(build, "nimbrel"), size=size) as d:
            session_bus_with_keyring(d)
            start = time.monotonic()
            app = d.launch()
            while not d.search(["--onlyvisible", "--name", "^Welcome to Nimbrel$"]):
                if time.monotonic() - start > 30:
                    raise RuntimeError("no welcome window: " + d.stderr()[-1500:])
                time.sleep(0.005)
            out["startup"] = time.monotonic() - start
            time.sleep(6)
            [out["idle_welcome"]] = idle_share([app.pid], idle)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--shakes", type=int, default=20)
    parser.add_argument("--idle", type=int, default=60)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    subprocess.run(["cmake", "--build", build, "--target", "nimbrel", "shake_reference", "shake_driver",
                    "shake_event_marks", "shake_capture_bench", "shake_bare_webkit"], check=True,
                   stdout=subprocess.DEVNULL)
    results = {size: size_round(build, size, args.shakes, size == SIZES[0], args.idle) for size in SIZES}

    print(f"shake path, {args.shakes} shakes per size after {WARM_UP} warm-up shakes (Xvfb + openbox)")
    for size in SIZES:
        r = results[size]
        (first_shown, first_ready), (shown, ready) = r["program"]
        (ref_first, _), (ref_shown, _) = r["reference"]
        print(f"  {size} last motion -> overlay viewable:  program {figure(shown)}"
              f"   reference {figure(ref_shown)}")
        print(f"  {size} first shake after start, last motion -> overlay viewable: program {first_shown:.1f} ms"
              f" ({first_shown / pct(shown, 50):.2f}x the median of later shakes)   reference {ref_first:.1f} ms")
        print(f"  {size} last motion -> context-ready sent: program {figure(ready)}"
              f"   first shake {first_ready:.1f} ms   (floor: the 150 ms copy wait)")
        print(f"  {size} capture of the screen (median of 15): program {r['capture'][0]:.1f} ms"
              f"   reference (kept XShm segment + row copy) {r['capture'][1]:.1f} ms")
    r = results[SIZES[0]]
    program_us = statistics.median(r["program_motion_runs"])
    reference_us = statistics.median(r["reference_motion_runs"])
    rounds = ", ".join(f"{p:.1f}/{q:.1f}" for p, q in zip(r["program_motion_runs"], r["reference_motion_runs"]))
    print(f"  CPU per pointer motion (3000 motions, 2 ms apart; median of {MOTION_ROUNDS} alternating rounds):"
          f" program {program_us:.1f} us   reference {reference_us:.1f} us   ratio {program_us / reference_us:.2f}"
          f"   (rounds, program/reference us: {rounds})")
    hidden, welcome, bare = r["idle_hidden"], r["idle_welcome"], r["idle_bare_webkit"]
    print(f"  idle CPU over {args.idle} s, % of a core, whole processes (threads that ended included),"
          f" process alone (with its WebKit processes): program, no window shown {hidden[1]:.3f} ({hidden[0]:.3f})"
          f"   bare WebKitGTK window, same time {bare[1]:.3f} ({bare[0]:.3f})"
          f"   ratio {hidden[1] / bare[1] if bare[1] else float('inf'):.2f}"
          f"   program, welcome window shown {welcome[1]:.3f} ({welcome[0]:.3f})"
          f"   (load average at the end of the no-window idle: {' '.join(f'{v:.2f}' for v in r['idle_load'])})")
    print(f"  start-up to the welcome window mapped (signed out): {r['startup'] * 1000:.0f} ms;"
          f" idle PSS, program + WebKit processes, no window shown: {r['pss']:.0f} MB")


if __name__ == "__main__":
    main()
