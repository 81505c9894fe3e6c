#!/usr/bin/python3
"""The streamed answers of render_bench.ts in WebKitGTK, the engine the program
embeds: the built page (web/dist) in a WebKitWebView under Xvfb with a
stand-in bridge. A worker in the page sends the chunks (its timers do not
wait for the page).

1. The 1 MB answer, 200 chunks 10 ms apart: the time the chunks take to
   arrive is measured in the same run; the page notes the first frame in
   which the streamed text shows the answer's end, sends "ai-done" then, and
   notes when the finished answer shows.
2. The typical 4 KB answer, about 20 characters a chunk 20 ms apart: the
   processor time of the web process's main thread (and of the whole web
   process) per chunk while the chunks go to a listener that only writes the
   page's console line for each (the reference), then to the page as its
   first answer, then as a later answer.
3. The engine's cost of a frame here, the reference for the 4 KB figures: a
   page whose only change is a 2-pixel box taking a new colour 12 times a
   second; the web process's main thread per second and per frame.

Run by run.sh under xvfb-run; NIMBREL_BENCH_ROUNDS rounds (3) of each."""

import functools
import http.server
import json
import os
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

DIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "dist")
ROUNDS = int(os.environ.get("NIMBREL_BENCH_ROUNDS", "3"))
GAP_MS = int(os.environ.get("NIMBREL_BENCH_GAP_MS", "10"))
SMALL_GAP_MS = int(os.environ.get("NIMBREL_BENCH_SMALL_GAP_MS", "20"))

# Before the page's scripts: the stand-in bridge (label "overlay") and the
# benchmark's driver.
PAGE_SETUP = r"""
(() => {
  const listeners = {};
  const replies = {
    get_config: { default_model: 'm', agent: 'builtin', quick_actions_enabled: true, clean_responses: false },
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
  window.__bench = (gap) => {
    const lines = ['Here is the generated module:', '', '```ts'];
    for (let i = 0; i < 20000; i += 1) lines.push(`export const value${String(i).padStart(5, '0')} = compute(${i}, 'abcdefghij');`);
    lines.push(`// ${MARKER}`, '```', '', 'It exports one value per line.');
    const text = lines.join('\n');
    const size = Math.ceil(text.length / 200);
    const chunks = [];
    for (let i = 0; i < text.length; i += size) chunks.push(text.slice(i, i + size));
    const worker = new Worker(URL.createObjectURL(new Blob([`
      onmessage = (e) => {
        const [n, gap] = e.data; const start = Date.now(); let i = 0;
        const next = () => { postMessage([i, Date.now()]); i += 1; if (i < n) setTimeout(next, Math.max(0, start + i * gap - Date.now())); };
        next();
      };`], { type: 'text/javascript' })));
    let first = 0, last = 0, streamedAt = 0, doneSent = 0;
    worker.onmessage = (e) => {
      const [i, at] = e.data;
      if (i === 0) first = at;
      emit('ai-chunk', chunks[i]);
      if (i === chunks.length - 1) last = at;
    };
    const tick = () => {
      if (last && !streamedAt) {
        const streamed = document.querySelector('[data-streamed]');
        if (streamed && streamed.textContent.includes(MARKER)) {
          streamedAt = Date.now();
          doneSent = Date.now();
          emit('ai-done', null);
        }
      }
      const insert = [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Insert'));
      if (streamedAt && insert) {
        const doneAt = Date.now();
        window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ arrive: last - first, streamed: streamedAt - first, final: doneAt - doneSent }));
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    emit('shake-detected', null);
    emit('ai-chunk', '');
    worker.postMessage([chunks.length, gap]);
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
  window.__small = async (gap) => {
    const chunks = typical();
    const post = (m) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(m));
    const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));
    window.__NIMBREL_BRIDGE__.listen('bench-ref', (e) => console.log('[useShakeOverlay] ai-chunk, len:', String(e.payload).length));
    const stream = (event) => new Promise((done) => {
      const worker = new Worker(URL.createObjectURL(new Blob([`
        onmessage = (e) => {
          const [n, gap] = e.data; const start = Date.now(); let i = 0;
          const next = () => { postMessage(i); i += 1; if (i < n) setTimeout(next, Math.max(0, start + i * gap - Date.now())); };
          next();
        };`], { type: 'text/javascript' })));
      worker.onmessage = (e) => {
        emit(event, chunks[e.data]);
        if (e.data === chunks.length - 1) { worker.terminate(); done(); }
      };
      worker.postMessage([chunks.length, gap]);
    });
    // Each mark is taken by the benchmark while the page is idle.
    await pause(300); post({ mark: 0, chunks: chunks.length });
    await stream('bench-ref');
    await pause(300); post({ mark: 1 });
    await stream('ai-chunk'); emit('ai-done', null);
    await pause(300); post({ mark: 2 });
    await pause(300); post({ mark: 3 });
    await stream('ai-chunk'); emit('ai-done', null);
    await pause(300); post({ mark: 4 });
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


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=DIST))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_port}/"

    manager = WebKit2.UserContentManager()
    manager.add_script(WebKit2.UserScript(PAGE_SETUP, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    manager.register_script_message_handler("bench")
    results = []
    small = []
    frames = []
    state = {"round": 0, "phase": "big", "marks": []}

    window = Gtk.Window(default_width=440, default_height=460)
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    # Drawn as the program draws its pages: without the accelerated compositor.
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window.add(view)
    window.show_all()

    phases = ["big", "small", "frame"]

    def next_round():
        """Starts the next round: of this phase, else of the next; quits after the last."""
        state["marks"] = []
        if state["round"] == ROUNDS:
            if state["phase"] == phases[-1]:
                Gtk.main_quit()
                return
            state["phase"] = phases[phases.index(state["phase"]) + 1]
            state["round"] = 0
        start_round()

    def start_round():
        state["round"] += 1
        if state["phase"] == "frame":
            view.load_html(FRAME_PAGE, url)
        else:
            view.load_uri(url)

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            if state["phase"] == "frame":
                # Measured once the page has settled.
                GLib.timeout_add(1500, frame_mark)
                return
            # Give the page a moment to read its settings, then stream.
            call = f"window.__bench({GAP_MS})" if state["phase"] == "big" else f"window.__small({SMALL_GAP_MS})"
            GLib.timeout_add(500, lambda: view.evaluate_javascript(call, -1, None, None, None, None, None) and False)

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
        if figures["mark"] < 4:
            return
        n = state["chunks"]
        per = lambda a, b, i: (marks[b][i] - marks[a][i]) / n
        ref, ref_all = per(0, 1, 0), per(0, 1, 1)
        first, first_all = per(1, 2, 0) - ref, per(1, 2, 1) - ref_all
        later, later_all = per(3, 4, 0) - ref, per(3, 4, 1) - ref_all
        small.append((first, later))
        print(f"WebKitGTK: 4 KB answer, {n} chunks {SMALL_GAP_MS} ms apart: the web process's main thread takes "
              f"{ref:.2f} ms a chunk for the chunk's delivery and console line (reference); the page adds "
              f"{first:.2f} ms a chunk as the first answer, {later:.2f} ms as a later answer (the whole web process, "
              f"with its painting threads: {first_all:.2f} and {later_all:.2f} ms beside {ref_all:.2f} ms)", flush=True)
        next_round()

    def on_result(_manager, result):
        figures = json.loads(result.get_js_value().to_string())
        if "mark" in figures:
            on_mark(figures)
            return
        results.append(figures)
        arrive, streamed, final = figures["arrive"], figures["streamed"], figures["final"]
        print(f"WebKitGTK: 1 MB answer, 200 chunks {GAP_MS} ms apart: arrive in {arrive} ms (reference); "
              f"the streamed text fully shown at {streamed} ms ({streamed / arrive:.2f}x); \"ai-done\" then, "
              f"the finished answer shown at {streamed + final} ms ({(streamed + final) / arrive:.2f}x)", flush=True)
        next_round()

    view.connect("load-changed", on_load)
    manager.connect("script-message-received::bench", on_result)
    GLib.timeout_add_seconds(600, lambda: (print("timed out", file=sys.stderr), Gtk.main_quit()))
    start_round()
    Gtk.main()
    server.shutdown()
    return 0 if len(results) == ROUNDS and len(small) == ROUNDS and len(frames) == ROUNDS else 1


if __name__ == "__main__":
    sys.exit(main())
