#!/usr/bin/python3
"""The streamed answers of render_bench.ts in WebKitGTK, the engine the program
embeds: the built page (web/dist) in a WebKitWebView under Xvfb with a
stand-in bridge. Workers in the page send the chunks (their timers do not
wait for the page).

1. A 256 KB and a 1 MB answer of each shape of shapes.js, 200 chunks 20 ms
   apart and "ai-done" right after the last: the web process's main-thread
   processor time from the first chunk until the finished answer is drawn,
   beside the time the chunks take to arrive (and the 1 MB answer's beside
   the 256 KB answer's), the time until the answer's end shows, the time
   from "ai-done" until the finished answer is drawn, the longest the page
   kept a message waiting meanwhile, and the load average. Then the last
   shape twice in one overlay, "New chat" pressed between them: the figures
   of the second (the first answer's elements are freed meanwhile). A
   finished answer that is not the whole answer sent is printed as wrong,
   and the run fails.
2. The typical 4 KB answer, about 20 characters a chunk 20 ms apart: the
   processor time of the web process's main thread (and of the whole web
   process) per chunk while the chunks go to a listener that only writes the
   page's console line for each, then to the page as its first answer, then
   as a later answer, each until its last chunk is shown, and apart from
   that, the time from "ai-done" until the finished answer is drawn; beside
   the same chunks in plain.html, which shows them as plain text at the same
   update rate with the same motion (the reference for the page's figure),
   loaded just before and just after the page.
3. A flood: 20,000 chunks of a few characters sent in about 1 s, delivered as
   the program's shell delivers events (one script at a time, carrying every
   event that waited; bridge_script.cpp), and, as the reference, one script
   per event as before: the time from the last chunk sent to the answer's end
   shown, and the answer time of a command the page sends 500 ms into it.
4. The engine's cost of a frame here: a page whose only change is a 2-pixel
   box taking a new colour 12 times a second; the web process's main thread
   per second and per frame.

Each round loads the page in a web process of its own, as the program loads
each of its pages once: in the process of an earlier round, the collector
frees that round's page (a 1 MB answer's elements) while the next one runs.

Run by run.sh under xvfb-run; NIMBREL_BENCH_ROUNDS rounds (3) of the 4 KB
answer and of the frame, NIMBREL_BENCH_SHAPE_ROUNDS (1) of the shapes and the
flood; NIMBREL_BENCH_SHAPES (all) a comma-separated list of the shapes to run,
NIMBREL_BENCH_SHAPES_ONLY=1 only those (nothing after the shapes)."""

import functools
import http.server
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("JavaScriptCore", "4.1")
from gi.repository import GLib, Gtk, JavaScriptCore, WebKit2  # noqa: E402

DIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "dist")
HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = int(os.environ.get("NIMBREL_BENCH_ROUNDS", "3"))
SHAPE_ROUNDS = int(os.environ.get("NIMBREL_BENCH_SHAPE_ROUNDS", "1"))
SHAPES = ["one code block", "many paragraphs", "one long paragraph", "one long list", "one long table", "one loose list",
          "one long quotation", "nested lists", "long lines", "random mix 1", "random mix 2", "clean answer", "reference definitions",
          "many definitions", "a definition after each use", "one long list item", "a mix"]
SIZES = [256 * 1024, 1 << 20]
if os.environ.get("NIMBREL_BENCH_SHAPES"):
    SHAPES = os.environ["NIMBREL_BENCH_SHAPES"].split(",")
SHAPES_ONLY = os.environ.get("NIMBREL_BENCH_SHAPES_ONLY") == "1"
FLOOD_CHUNKS = 20000
with open(os.path.join(HERE, "shapes.js")) as f:
    SHAPES_JS = f.read()
with open(os.path.join(HERE, "plain.html")) as f:
    PLAIN_PAGE = f.read()
# The program loads its overlay page when it starts, well before the first
# question; the page warms its rendering up a second after it loads.
SETTLE_MS = 1500
GAP_MS = int(os.environ.get("NIMBREL_BENCH_GAP_MS", "20"))
SMALL_GAP_MS = int(os.environ.get("NIMBREL_BENCH_SMALL_GAP_MS", "20"))

# Before the page's scripts: the stand-in bridge (label "overlay") and the
# benchmark's driver.
PAGE_SETUP = SHAPES_JS + r"""
(() => {
  const listeners = {};
  const replies = {
    // Clean answers on for a page loaded as "#clean" (a shape named "clean ...").
    get_config: { default_model: 'm', agent: 'builtin', quick_actions_enabled: true, clean_responses: location.hash === '#clean' },
    list_models: ['m'],
  };
  const emit = (event, payload) => { for (const h of [...(listeners[event] || [])]) h({ event, payload }); };
  window.__NIMBREL_BRIDGE__ = {
    label: 'overlay',
    invoke: (cmd) => Promise.resolve(cmd in replies ? replies[cmd] : null),
    listen(event, handler) {
      (listeners[event] ||= new Set()).add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
    window: { hide: async () => {}, startDragging: async () => {}, onFocusChanged: async () => () => {} },
    open: async () => {},
  };
  const MARKER = 'end-of-answer-5f3c';
  const post = (m) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(m));
  // Events as the program's shell delivers them.
  window.__nimbrel_event = (name, payload) => emit(name, payload);
  // The answer streams once the page listens for its chunks (it starts
  // listening once its view is drawn, which a loaded machine delays), and
  // once per page.
  let streamed = 0;
  window.__shape = (shape, gap, size = 1 << 20, done = post) => {
    streamed += 1;
    if (streamed > 1 + (window.__againCount || 0)) { post({ error: 'a second answer was asked of the page' }); return; }
    const start = () => {
      if (!listeners['ai-chunk'] || listeners['ai-chunk'].size === 0) { setTimeout(start, 50); return; }
      emit('shake-detected', null);
      emit('ai-chunk', '');
      window.__benchShapes.stream(shape, emit, gap, done, size, () => post({ cpumark: 1 }));
    };
    start();
  };
  window.__again = (shape, gap, settle) => {
    window.__againCount = 1;
    window.__shape(shape, gap, 1 << 20, () => {
      document.querySelector('[aria-label="New chat"]').click();
      setTimeout(() => window.__shape(shape, gap), settle);
    });
  };
  window.__floodStart = () => {
    emit('shake-detected', null);
    emit('ai-chunk', '');
    const due = Date.now() + 500;
    setTimeout(() => {
      window.webkit.messageHandlers.benchcmd.postMessage('ping').then(() => post({ flood: 'answered', wait: Date.now() - due }));
    }, 500);
    const tick = () => {
      if (window.__benchShapes.lastText().includes(MARKER)) { post({ flood: 'shown', at: Date.now() }); return; }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  // The typical 4 KB answer of render_bench.ts.
  const typical = () => {
    const para =
      'The function reads the file once, splits it into lines and keeps the ones that **match** the pattern; ' +
      'each kept line is trimmed and `normalised` before it is counted.';
    const parts = [
      '## What it does', para, '- It opens the file with `open()`.', '- It reads every line.\n- It counts the matches.',
      '```python\n' + Array.from({ length: 30 }, (_, i) => `    total += count(line_${i})  # step ${i}`).join('\n') + '\n```',
      para, '| step | cost |\n|---|---|\n| read | 2 ms |\n| count | 1 ms |', para, para, `That is all. ${MARKER}`,
    ];
    let text = parts.join('\n\n');
    while (text.length < 4096) text = text.replace('## What it does', `## What it does\n\n${para}`);
    const size = Math.ceil(text.length / Math.round(text.length / 20));
    const chunks = [];
    for (let i = 0; i < text.length; i += size) chunks.push(text.slice(i, i + size));
    return chunks;
  };
  const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const streamTo = (chunks, gap, take) => new Promise((done) => {
      const worker = new Worker(URL.createObjectURL(new Blob([`
        onmessage = (e) => {
          const [n, gap] = e.data; const start = Date.now(); let i = 0;
          const next = () => { postMessage(i); i += 1; if (i < n) setTimeout(next, Math.max(0, start + i * gap - Date.now())); };
          next();
        };`], { type: 'text/javascript' })));
      worker.onmessage = (e) => {
        take(chunks[e.data]);
        if (e.data === chunks.length - 1) { worker.terminate(); done(); }
      };
      worker.postMessage([chunks.length, gap]);
  });
  // The 4 KB answer in plain.html.
  window.__plainSmall = async (gap) => {
    const chunks = typical();
    await pause(300); post({ mark: 0, chunks: chunks.length });
    await streamTo(chunks, gap, window.__plain);
    await pause(300); post({ mark: 1 });
  };
  window.__small = async (gap) => {
    const chunks = typical();
    window.__NIMBREL_BRIDGE__.listen('bench-ref', (e) => console.log('[useShakeOverlay] ai-chunk, len:', String(e.payload).length));
    const stream = (event) => streamTo(chunks, gap, (chunk) => emit(event, chunk));
    // Each mark is taken by the benchmark while the page is idle: each
    // answer's chunks once the last is shown, then "ai-done" once the
    // finished answer is drawn.
    await pause(300); post({ mark: 0, chunks: chunks.length });
    await stream('bench-ref');
    await pause(300); post({ mark: 1 });
    await stream('ai-chunk');
    await pause(300); post({ mark: 2 });
    emit('ai-done', null);
    await pause(300); post({ mark: 3 });
    await pause(300); post({ mark: 4 });
    await stream('ai-chunk');
    await pause(300); post({ mark: 5 });
    emit('ai-done', null);
    await pause(300); post({ mark: 6 });
  };
})();
"""


# A page that draws a new frame 12 times a second and changes nothing else.
FRAME_PAGE = """<!doctype html><html><body style="margin:0">
<div style="width:2px;height:2px;background:red;animation:c 1s steps(12) infinite"></div>
<style>@keyframes c { to { background: blue } }</style></body></html>"""
FRAMES_PER_S = 12
FRAME_SECONDS = 4


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def web_process_times():
    """Processor time of the web process's main thread and of the whole
    process, in ms, from the scheduler's nanosecond counts."""
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == os.getpid() and comm.startswith("WebKitWebProces"):
            def ns(tid):
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    return int(f.read().split()[0])
            total = 0
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    total += ns(tid)
                except OSError:
                    pass
            return ns(pid) / 1e6, total / 1e6
    raise RuntimeError("no web process")


def events_script(entries):
    """The script of bridge_script.cpp's events_script for these entries."""
    text = "[" + ",".join(entries) + "]"
    literal = json.dumps(text).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return ("(function (list) { for (var i = 0; i < list.length; i++) { var deliver = window.__nimbrel_event; "
            "if (!deliver) return; try { deliver(list[i][0], list[i][1], list[i][2]); } "
            "catch (e) { console.error('[Bridge] event failed:', e); } } })(JSON.parse(" + literal + "));")


class Flood:
    """Sends FLOOD_CHUNKS chunks in about 1 s into the view: `batched` as the
    shell does (one script at a time with every event that waited, at most
    2000 a script), else one script per event."""

    def __init__(self, view, batched):
        self.view = view
        self.batched = batched
        self.outbox = []
        self.delivering = False
        self.sent = 0
        self.start = 0.0
        self.last = 0.0
        self.chunks = [f"word {i:05d} " for i in range(FLOOD_CHUNKS - 1)] + [f"end-of-answer-5f3c"]

    def begin(self):
        self.start = time.time() * 1000
        GLib.timeout_add(5, self.tick)

    def tick(self):
        # 100 chunks every 5 ms: 20,000 in about a second.
        due = min(FLOOD_CHUNKS, int((time.time() * 1000 - self.start) / 5 + 1) * 100)
        while self.sent < due:
            entry = json.dumps(["ai-chunk", self.chunks[self.sent], None])
            self.sent += 1
            if self.batched:
                self.outbox.append(entry)
                if not self.delivering:
                    self.send()
            else:
                self.view.evaluate_javascript(events_script([entry]), -1, None, None, None, None, None)
        if self.sent < FLOOD_CHUNKS:
            return True
        self.last = time.time() * 1000
        return False

    def send(self):
        if not self.outbox:
            return
        batch, self.outbox = self.outbox[:2000], self.outbox[2000:]
        self.delivering = True
        self.view.evaluate_javascript(events_script(batch), -1, None, None, None, self.ran, None)

    def ran(self, view, result, _data):
        try:
            view.evaluate_javascript_finish(result)
        except GLib.Error:
            pass
        self.delivering = False
        self.send()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=DIST))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_port}/"

    manager = WebKit2.UserContentManager()
    manager.add_script(WebKit2.UserScript(PAGE_SETUP, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    manager.register_script_message_handler("bench")
    manager.register_script_message_handler_with_reply("benchcmd", None)
    shapes = []
    again = []
    small = []
    plain = []
    floods = []
    frames = []
    state = {"round": 0, "phase": "shapes", "marks": [], "flood": None, "flood_result": {}, "loaded": False}

    window = Gtk.Window(default_width=440, default_height=460)
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    # Drawn as the program draws its pages: without the accelerated compositor.
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window.add(view)
    window.show_all()

    # Each round of the 4 KB answer is plain.html, the overlay, plain.html
    # again: the reference runs just before and just after the page, so that
    # both see the machine alike.
    phases = ["shapes", "again", "small", "flood", "frame"]
    rounds = {"shapes": SHAPE_ROUNDS * len(SHAPES) * len(SIZES), "again": SHAPE_ROUNDS, "small": 3 * ROUNDS, "flood": SHAPE_ROUNDS * 2,
              "frame": ROUNDS}
    if SHAPES_ONLY:
        phases = ["shapes"]
        rounds.update(again=0, small=0, flood=0, frame=0)

    def shape_round():
        n = state["round"] - 1
        return SHAPES[(n // len(SIZES)) % len(SHAPES)], SIZES[n % len(SIZES)]

    def plain_round():
        return state["phase"] == "small" and state["round"] % 3 != 2

    def next_round():
        """Starts the next round: of this phase, else of the next; quits after the last."""
        state["marks"] = []
        while state["round"] == rounds[state["phase"]]:
            if state["phase"] == phases[-1]:
                Gtk.main_quit()
                return
            state["phase"] = phases[phases.index(state["phase"]) + 1]
            state["round"] = 0
        start_round()

    def start_round():
        state["round"] += 1
        if state["loaded"]:
            view.terminate_web_process()
        state["loaded"] = True
        if state["phase"] == "frame":
            view.load_html(FRAME_PAGE, url)
        elif plain_round():
            view.load_html(PLAIN_PAGE, url)
        elif state["phase"] == "shapes" and shape_round()[0].startswith("clean "):
            view.load_uri(url + "#clean")
        else:
            view.load_uri(url)

    def run_js(call):
        view.evaluate_javascript(call, -1, None, None, None, None, None)
        return False

    def on_load(_view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        phase = state["phase"]
        if phase == "frame":
            # Measured once the page has settled.
            GLib.timeout_add(1500, frame_mark)
        elif phase == "shapes":
            if state.get("started") == state["round"]:
                # A second "finished" of the same round's load: the answer is not streamed again.
                return
            state["started"] = state["round"]
            shape, size = shape_round()
            state["cpu"] = []
            GLib.timeout_add(SETTLE_MS, run_js, f"window.__shape({json.dumps(shape)}, {GAP_MS}, {size})")
        elif phase == "again":
            GLib.timeout_add(SETTLE_MS, run_js, f"window.__again({json.dumps(SHAPES[-1])}, {GAP_MS}, {SETTLE_MS})")
        elif plain_round():
            GLib.timeout_add(SETTLE_MS, run_js, f"window.__plainSmall({SMALL_GAP_MS})")
        elif phase == "small":
            GLib.timeout_add(SETTLE_MS, run_js, f"window.__small({SMALL_GAP_MS})")
        else:
            # Every other flood round delivers one script per event (the reference).
            flood = Flood(view, batched=state["round"] % 2 == 1)
            state["flood"] = flood
            state["flood_result"] = {}

            def go():
                run_js("window.__floodStart()")
                flood.begin()
                return False
            GLib.timeout_add(SETTLE_MS, go)

    def frame_mark():
        marks = state["marks"]
        marks.append(web_process_times())
        if len(marks) == 1:
            GLib.timeout_add(FRAME_SECONDS * 1000, frame_mark)
            return False
        per_s = (marks[1][0] - marks[0][0]) / FRAME_SECONDS
        frames.append(per_s / FRAMES_PER_S)
        print(f"WebKitGTK: a page whose only change is a 2-pixel box taking a new colour {FRAMES_PER_S} times a second: "
              f"the web process's main thread takes {per_s:.1f} ms a second, {per_s / FRAMES_PER_S:.2f} ms a frame "
              f"(the least a frame costs the engine here)", flush=True)
        next_round()
        return False

    def on_mark(figures):
        marks = state["marks"]
        marks.append(web_process_times())
        if figures["mark"] == 0:
            state["chunks"] = figures["chunks"]
        n = state["chunks"]
        per = lambda a, b, i: (marks[b][i] - marks[a][i]) / n
        if plain_round():
            if figures["mark"] < 1:
                return
            plain.append(per(0, 1, 0))
            if state["round"] % 3 == 0:
                first, later, finish_first, finish_later = small[-1][2:]
                before, after = plain[-2:]
                ref = (before + after) / 2
                with_finish = lambda page, finish: (page * n + finish) / n / ref
                print(f"WebKitGTK: 4 KB answer, {n} chunks {SMALL_GAP_MS} ms apart: the web process's main thread takes "
                      f"{first:.2f} ms a chunk as the first answer, {later:.2f} ms as a later one; plain.html (reference) "
                      f"{before:.2f} ms before and {after:.2f} ms after: {first / ref:.2f}x and {later / ref:.2f}x; then "
                      f"\"ai-done\" until the finished answer is drawn: {finish_first:.0f} ms and {finish_later:.0f} ms "
                      f"(with it, {with_finish(first, finish_first):.2f}x and {with_finish(later, finish_later):.2f}x)",
                      flush=True)
            next_round()
            return
        if figures["mark"] < 6:
            return
        ref, ref_all = per(0, 1, 0), per(0, 1, 1)
        first, first_all = per(1, 2, 0) - ref, per(1, 2, 1) - ref_all
        later, later_all = per(4, 5, 0) - ref, per(4, 5, 1) - ref_all
        finish = lambda a, b: marks[b][0] - marks[a][0]
        small.append((first, later, per(1, 2, 0), per(4, 5, 0), finish(2, 3), finish(5, 6)))
        print(f"WebKitGTK: 4 KB answer, {n} chunks {SMALL_GAP_MS} ms apart: the web process's main thread takes "
              f"{ref:.2f} ms a chunk for the chunk's delivery and console line (reference); the page adds "
              f"{first:.2f} ms a chunk as the first answer, {later:.2f} ms as a later answer (the whole web process, "
              f"with its painting threads: {first_all:.2f} and {later_all:.2f} ms beside {ref_all:.2f} ms)", flush=True)
        next_round()

    def on_flood(figures):
        result = state["flood_result"]
        result[figures["flood"]] = figures
        if "shown" not in result or "answered" not in result:
            return
        flood = state["flood"]
        how = "as the shell delivers events" if flood.batched else "one script per event (reference, as before)"
        shown = result["shown"]["at"] - flood.last
        floods.append((flood.batched, shown, result["answered"]["wait"]))
        print(f"WebKitGTK: flood of {FLOOD_CHUNKS} chunks sent in {flood.last - flood.start:.0f} ms, {how}: the last "
              f"shown {shown:.0f} ms after the last was sent; a command the page sent 500 ms in answered in "
              f"{result['answered']['wait']} ms", flush=True)
        next_round()

    def on_result(_manager, result):
        figures = json.loads(result.get_js_value().to_string())
        if "cpumark" in figures:
            state.setdefault("cpu", []).append(web_process_times()[0])
            return
        if "error" in figures:
            print(f"WebKitGTK: WRONG: {figures['error']}", flush=True)
            state["wrong"] = state.get("wrong", 0) + 1
            return
        if "mark" in figures:
            on_mark(figures)
            return
        if "flood" in figures:
            on_flood(figures)
            return
        what = figures["shape"]
        cpu = state.get("cpu", [])
        # Read when the marks came: the first chunk's, the finished answer's.
        used = cpu[-1] - cpu[-2] if len(cpu) >= 2 else float("nan")
        state["cpu"] = []
        if state["phase"] == "again":
            again.append(figures)
            what += ', again in the same overlay after "New chat"'
        else:
            shapes.append(dict(figures, cpu=used))
        if figures.get("wrong"):
            state["wrong"] = state.get("wrong", 0) + 1
        arrive, shown = figures["arrive"], figures["shown"]
        size = "1 MB" if figures["size"] >= 1 << 20 else f"{figures['size'] // 1024} KB"
        with open("/proc/loadavg") as f:
            load = float(f.read().split()[0])
        print(f"WebKitGTK: {size} answer, {what}, 200 chunks {GAP_MS} ms apart: arrive in {arrive} ms (reference); "
              f"main-thread processor time {used:.0f} ms ({used / arrive:.2f}x the arrival time); fully shown at {shown} ms "
              f"({shown / arrive:.2f}x), the finished answer drawn {figures['finished']} ms after \"ai-done\"; the page kept a "
              f"message waiting at most {figures['wait']} ms; load average {load:.1f}"
              + (f"; WRONG: {figures['wrong']}" if figures.get("wrong") else ""), flush=True)
        if state["phase"] == "shapes" and figures["size"] >= 1 << 20 and len(shapes) >= 2 and shapes[-2]["shape"] == figures["shape"]:
            print(f"WebKitGTK: {figures['shape']}: the 1 MB answer's processor time is "
                  f"{used / shapes[-2]['cpu']:.2f}x the 256 KB answer's", flush=True)
        next_round()

    def on_command(_manager, value, reply):
        reply.return_value(JavaScriptCore.Value.new_string(value.get_context(), "null"))
        return True

    view.connect("load-changed", on_load)
    manager.connect("script-message-received::bench", on_result)
    manager.connect("script-message-with-reply-received::benchcmd", on_command)
    GLib.timeout_add_seconds(1800, lambda: (print("timed out", file=sys.stderr), Gtk.main_quit()))
    next_round()
    Gtk.main()
    server.shutdown()
    done = (len(shapes), len(again), len(small), len(plain), len(floods), len(frames))
    if state.get("wrong"):
        return 1
    return 0 if done == (rounds["shapes"], rounds["again"], rounds["small"] // 3, 2 * rounds["small"] // 3, rounds["flood"],
                         rounds["frame"]) else 1


if __name__ == "__main__":
    sys.exit(main())
