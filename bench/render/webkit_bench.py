#!/usr/bin/python3
"""The 1 MB streamed answer of render_bench.ts in WebKitGTK, the engine the
program embeds: the built page (web/dist) in a WebKitWebView under Xvfb with
a stand-in bridge. A worker sends the 200 chunks 10 ms apart (its timers do
not wait for the page), so the time the chunks take to arrive is measured in
the same run; the page notes the first frame in which the streamed text shows
the answer's end, sends "ai-done" then, and notes when the finished answer
shows.

Run by run.sh under xvfb-run; NIMBREL_BENCH_ROUNDS rounds (3)."""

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
})();
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=DIST))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_port}/"

    manager = WebKit2.UserContentManager()
    manager.add_script(WebKit2.UserScript(PAGE_SETUP, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    manager.register_script_message_handler("bench")
    results = []
    state = {"round": 0}

    window = Gtk.Window(default_width=440, default_height=460)
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    window.add(view)
    window.show_all()

    def start_round():
        state["round"] += 1
        view.load_uri(url)

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            # Give the page a moment to read its settings, then stream.
            GLib.timeout_add(500, lambda: view.evaluate_javascript(f"window.__bench({GAP_MS})", -1, None, None, None, None, None) and False)

    def on_result(_manager, result):
        figures = json.loads(result.get_js_value().to_string())
        results.append(figures)
        arrive, streamed, final = figures["arrive"], figures["streamed"], figures["final"]
        print(f"WebKitGTK: 1 MB answer, 200 chunks {GAP_MS} ms apart: arrive in {arrive} ms (reference); "
              f"the streamed text fully shown at {streamed} ms ({streamed / arrive:.2f}x); \"ai-done\" then, "
              f"the finished answer shown at {streamed + final} ms ({(streamed + final) / arrive:.2f}x)", flush=True)
        if state["round"] < ROUNDS:
            start_round()
        else:
            Gtk.main_quit()

    view.connect("load-changed", on_load)
    manager.connect("script-message-received::bench", on_result)
    GLib.timeout_add_seconds(600, lambda: (print("timed out", file=sys.stderr), Gtk.main_quit()))
    start_round()
    Gtk.main()
    server.shutdown()
    return 0 if len(results) == ROUNDS else 1


if __name__ == "__main__":
    sys.exit(main())
