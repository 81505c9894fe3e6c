// Streams answers into the overlay page (the built web/dist in Debian's
// Chromium, with the test bridge) and prints what the page costs beside
// references measured in the same run:
//  1. a 256 KB and a 1 MB answer of each shape (shapes.js: one code block,
//     many paragraphs, one long paragraph, one long list, one long table, a
//     mix, a loose list, a long quotation, nested lists, and answers drawn at
//     random from every kind of block in many scripts) in 200 chunks, with
//     "ai-done" right after the last: the page's main-thread processor time
//     from the first chunk until the finished answer is drawn, beside the
//     time the chunks take to arrive (and the 1 MB answer's beside the 256 KB
//     answer's), the time until the answer's end is shown, the longest the
//     page kept a message waiting meanwhile (its answer time to a call), the
//     time from "ai-done" until the finished answer is drawn, and the load
//     average; then the 1 MB answers again with motion not reduced; then the
//     last shape twice in one overlay, "New chat" pressed between them: the
//     same figures for the second (the first answer's elements are freed
//     meanwhile). A finished answer that is not the whole answer sent is
//     printed as wrong, and the run fails;
//  2. a typical 4 KB answer in small chunks, as the first answer in a fresh
//     overlay and as a later one: the page's main-thread time per chunk
//     until the last chunk is shown, beside the same chunks sent to a
//     listener that only writes the console line the page writes for each
//     chunk (with the browser driven over its debugging protocol, that line
//     alone costs a good part of a millisecond, which the program does not
//     pay); apart from the chunks, the time from "ai-done" until the
//     finished answer is drawn (its action row, the card's border turning
//     back over 0.2 s), which no chunk causes;
//  3. then, in a fresh overlay, the same with console.log a no-op in the
//     page for both streams, so that neither writes the line (the fair
//     comparison with the program, whose engine runs with no debugging
//     protocol attached), beside a plain page (plain.html) that shows the
//     same chunks as plain text at the same update rate, with the same
//     motion (caret, spinner, fade-in), loaded just before and just after.
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import type { CDPSession } from 'playwright-core';
import { launchChromium, openView, serveDist, waitForCommand, type OpenedView } from '../../web/tests/browser/page';

const MARKER = 'end-of-answer-5f3c';
const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
/** How long a freshly loaded page is left to settle before an answer streams in. */
const SETTLE_MS = 1500;

function typicalAnswer(): string {
  const para =
    'The function reads the file once, splits it into lines and keeps the ones that **match** the pattern; ' +
    'each kept line is trimmed and `normalised` before it is counted.';
  const parts = [
    '## What it does',
    para,
    '- It opens the file with `open()`.',
    '- It reads every line.\n- It counts the matches.',
    '```python\n' + Array.from({ length: 30 }, (_, i) => `    total += count(line_${i})  # step ${i}`).join('\n') + '\n```',
    para,
    '| step | cost |\n|---|---|\n| read | 2 ms |\n| count | 1 ms |',
    para,
    para,
    `That is all. ${MARKER}`,
  ];
  let text = parts.join('\n\n');
  while (text.length < 4096) text = text.replace('## What it does', `## What it does\n\n${para}`);
  return text;
}

export interface ShapeResult {
  shape: string;
  size: number;
  arrive: number;
  shown: number;
  wait: number;
  finished: number;
  drawn: number;
  wrong: string;
  /** Main-thread processor time from the first chunk until the finished answer is drawn, in ms. */
  cpu: number;
  load: number;
}

export function shapeLine(engine: string, r: ShapeResult, gap: number): string {
  const size = r.size >= 1 << 20 ? '1 MB' : `${Math.round(r.size / 1024)} KB`;
  return (
    `${engine}: ${size} answer, ${r.shape}, 200 chunks ${gap} ms apart: arrive in ${r.arrive} ms (reference); ` +
    `main-thread processor time ${Math.round(r.cpu)} ms (${(r.cpu / r.arrive).toFixed(2)}x the arrival time); ` +
    `fully shown at ${r.shown} ms (${(r.shown / r.arrive).toFixed(2)}x), the finished answer drawn ${r.finished} ms ` +
    `after "ai-done"; the page kept a message waiting at most ${r.wait} ms; load average ${r.load.toFixed(1)}` +
    (r.wrong ? `; WRONG: ${r.wrong}` : '')
  );
}

/** The 1 MB answer's processor time beside the 256 KB answer's. */
export function growthLine(engine: string, shape: string, small: ShapeResult, large: ShapeResult): string {
  return `${engine}: ${shape}: the 1 MB answer's processor time is ${(large.cpu / small.cpu).toFixed(2)}x the 256 KB answer's`;
}

/** Splits a text into `n` chunks of (almost) equal length. */
function chunksOf(text: string, n: number): string[] {
  const size = Math.ceil(text.length / n);
  const out: string[] = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

let marks = 0;

/**
 * Streams the answer of `shape` (about `size` characters) into the overlay's
 * current answer with the page's own driver (shapes.js), reading the page's
 * main-thread processor time when the first chunk is sent and when the
 * finished answer is drawn.
 */
async function streamShape(v: OpenedView, driver: string, shape: string, gap: number, size = 1 << 20): Promise<ShapeResult> {
  const cdp = await v.context.newCDPSession(v.page);
  await cdp.send('Performance.enable');
  await v.page.evaluate(driver);
  // Marks come from the page; the processor time is read at each from here,
  // so the page is told to wait for the reading.
  const cpu: number[] = [];
  marks += 1;
  const name = `__benchMark${marks}`;
  await v.page.exposeFunction(name, async () => {
    cpu.push((await mainThread(cdp)).cpu);
  });
  await v.page.evaluate(
    ([shape, gap, size, name]) => {
      const w = window as unknown as {
        __benchShapes: {
          stream(s: string, e: (n: string, p: unknown) => void, g: number, d: (r: unknown) => void, size: number, mark: () => void): void;
        };
        __mock: { emit(n: string, p: unknown): void };
        __result?: unknown;
      } & Record<string, unknown>;
      w.__result = undefined;
      w.__benchShapes.stream(shape as string, (n, p) => w.__mock.emit(n, p), gap as number, (r) => (w.__result = r), size as number, () =>
        void (w[name as string] as () => Promise<void>)(),
      );
    },
    [shape, gap, size, name] as const,
  );
  await v.page.waitForFunction(() => (window as unknown as { __result?: unknown }).__result !== undefined, null, {
    timeout: 600_000,
    polling: 200,
  });
  const result = await v.page.evaluate(() => (window as unknown as { __result: Omit<ShapeResult, 'cpu' | 'load'> }).__result);
  while (cpu.length < 2) await sleep(20);
  await cdp.detach();
  return { ...result, cpu: cpu[1] - cpu[0], load: loadavg()[0] };
}

/** Asks the overlay a question (its `n`th); the answer streams once it is sent. */
async function ask(v: OpenedView, n: number): Promise<void> {
  await v.page.getByRole('textbox', { name: 'Message' }).fill('Write the module');
  await v.page.keyboard.press('Enter');
  await waitForCommand(v, 'stream_query', n);
}

async function overlay(
  browser: Awaited<ReturnType<typeof launchChromium>>,
  origin: string,
  bypassCSP = false,
  reducedMotion: 'reduce' | 'no-preference' = 'reduce',
  clean = false,
): Promise<OpenedView> {
  const v = await openView(browser, origin, {
    label: 'overlay',
    bypassCSP,
    viewport: { width: 440, height: 460 },
    reducedMotion,
    replies: {
      get_config: { result: { default_model: 'm', agent: 'builtin', quick_actions_enabled: true, clean_responses: clean } },
      list_models: { result: ['m'] },
    },
  });
  await waitForCommand(v, 'list_models');
  // The program loads its overlay page when it starts, well before the first
  // question; the page warms its rendering up a second after it loads.
  await sleep(SETTLE_MS);
  await ask(v, 1);
  // Notes, on the page's own clock, the first frame in which the answer's end
  // shows in the answer area, and the first in which it is a finished answer.
  await v.page.evaluate((marker) => {
    const w = window as unknown as { __shownAt?: number; __doneAt?: number; __watch: () => void };
    w.__watch = () => {
      const tick = () => {
        const streamed = document.querySelector('[data-streamed]');
        if (w.__shownAt === undefined && streamed?.textContent?.includes(marker)) w.__shownAt = Date.now();
        const insert = [...document.querySelectorAll('button')].some((b) => b.textContent?.includes('Insert'));
        if (insert && document.body.textContent?.includes(marker)) {
          w.__shownAt ??= Date.now();
          w.__doneAt = Date.now();
          return;
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    };
  }, MARKER);
  return v;
}

/** Sends the chunks `gapMs` apart without waiting for the page; answers the send times. */
async function stream(v: OpenedView, chunks: string[], gapMs: number, event = 'ai-chunk'): Promise<{ first: number; last: number }> {
  const sent: Promise<void>[] = [];
  const start = Date.now();
  let last = start;
  for (let i = 0; i < chunks.length; i += 1) {
    const due = start + i * gapMs;
    const wait = due - Date.now();
    if (wait > 0) await sleep(wait);
    last = Date.now();
    sent.push(v.emit(event, chunks[i]));
  }
  await Promise.all(sent);
  return { first: start, last };
}

/**
 * The page's main thread so far, in ms: its processor time, the time its
 * scripts ran, styles were computed and layout ran.
 */
async function mainThread(cdp: CDPSession): Promise<{ cpu: number; script: number; style: number; layout: number }> {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const ms = (name: string) => (metrics.find((m) => m.name === name)?.value ?? 0) * 1000;
  return {
    cpu: ms('ThreadTime'),
    script: ms('ScriptDuration'),
    style: ms('RecalcStyleDuration'),
    layout: ms('LayoutDuration'),
  };
}

type Thread = Awaited<ReturnType<typeof mainThread>>;

/** What the page adds to the reference, per chunk, between two readings of each. */
function added(ref: [Thread, Thread], page: [Thread, Thread], chunks: number) {
  const per = (key: keyof Thread, [a, b]: [Thread, Thread]) => (b[key] - a[key]) / chunks;
  const more = (key: keyof Thread) => per(key, page) - per(key, ref);
  return {
    base: per('cpu', ref),
    page: per('cpu', page),
    script: more('script'),
    style: more('style').toFixed(2),
    layout: more('layout').toFixed(2),
  };
}

/**
 * One round of the 4 KB answer in a fresh overlay: the chunks sent to the
 * reference listener, then to the page as its first answer, then, after a
 * second question, as a later answer (the program keeps its overlay page
 * from one answer to the next, so most answers are later ones). With
 * `quiet`, console.log is a no-op in the page for all streams, so none
 * writes its console line.
 */
async function smallRound(
  browser: Awaited<ReturnType<typeof launchChromium>>,
  origin: string,
  small: string[],
  gap: number,
  quiet: boolean,
) {
  const v = await overlay(browser, origin);
  const cdp = await v.context.newCDPSession(v.page);
  await cdp.send('Performance.enable');
  await v.page.evaluate((quiet) => {
    if (quiet) console.log = () => {};
    const bridge = (window as unknown as { __NIMBREL_BRIDGE__: { listen(e: string, h: (e: { payload: unknown }) => void): void } })
      .__NIMBREL_BRIDGE__;
    bridge.listen('bench-console-only', (e) => console.log('[useShakeOverlay] ai-chunk, len:', String(e.payload).length));
  }, quiet);
  // Readings taken while the page is idle, before and after each stream.
  const idle = async () => {
    await sleep(300);
    return mainThread(cdp);
  };
  // The chunks, read once the last is shown; then "ai-done", read once the
  // finished answer is drawn (its cost in ms, apart from the chunks').
  const answer = async () => {
    await stream(v, small, gap);
    const shown = await idle();
    await v.emit('ai-done', null);
    const done = await idle();
    return { shown, finish: done.cpu - shown.cpu };
  };
  const t0 = await idle();
  await stream(v, small, gap, 'bench-console-only');
  const t1 = await idle();
  const first = await answer();
  await v.page.getByRole('textbox', { name: 'Message' }).fill('And the tests?');
  await v.page.keyboard.press('Enter');
  await waitForCommand(v, 'stream_query', 2);
  const t3 = await idle();
  const later = await answer();
  await v.close();
  return {
    first: { ...added([t0, t1], [t1, first.shown], small.length), finish: first.finish },
    later: { ...added([t0, t1], [t3, later.shown], small.length), finish: later.finish },
  };
}

/** The 4 KB answer's chunks in plain.html: its main thread's time per chunk, in ms. */
async function plainRound(browser: Awaited<ReturnType<typeof launchChromium>>, small: string[], gap: number): Promise<number> {
  const context = await browser.newContext({ viewport: { width: 440, height: 460 }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  await page.setContent(readFileSync(new URL('./plain.html', import.meta.url), 'utf8'));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await sleep(300);
  const before = await mainThread(cdp);
  const start = Date.now();
  const sent: Promise<void>[] = [];
  for (let i = 0; i < small.length; i += 1) {
    const wait = start + i * gap - Date.now();
    if (wait > 0) await sleep(wait);
    sent.push(page.evaluate((chunk) => (window as unknown as { __plain(c: string): void }).__plain(chunk), small[i]));
  }
  await Promise.all(sent);
  await sleep(300);
  const after = await mainThread(cdp);
  await context.close();
  return (after.cpu - before.cpu) / small.length;
}

async function main() {
  const server = await serveDist();
  const browser = await launchChromium();
  const rounds = Number(process.env.NIMBREL_BENCH_ROUNDS ?? 3);
  try {
    // 1. A 256 KB and a 1 MB answer of each shape, streamed by the page's own driver.
    const gap = Number(process.env.NIMBREL_BENCH_GAP_MS ?? 20);
    const shapes = readFileSync(new URL('./shapes.js', import.meta.url), 'utf8');
    const names = process.env.NIMBREL_BENCH_SHAPES?.split(',') ?? [
      'one code block',
      'many paragraphs',
      'one long paragraph',
      'one long list',
      'one long table',
      'one loose list',
      'one long quotation',
      'nested lists',
      'long lines',
      'random mix 1',
      'random mix 2',
      'clean answer',
      'reference definitions',
      'many definitions',
      'a definition after each use',
      'one long list item',
      'a mix',
    ];
    let wrong = 0;
    const run = async (shape: string, size: number, motion: 'reduce' | 'no-preference' = 'reduce', label = shape) => {
      // The driver's workers come from blob: addresses, which the page's policy refuses.
      // Shapes named "clean ..." stream with clean answers on.
      const v = await overlay(browser, server.origin, true, motion, shape.startsWith('clean '));
      const result = { ...(await streamShape(v, shapes, shape, gap, size)), shape: label };
      await v.close();
      if (result.wrong) wrong += 1;
      console.log(shapeLine('Chromium', result, gap));
      return result;
    };
    for (let r = 0; r < Number(process.env.NIMBREL_BENCH_SHAPE_ROUNDS ?? 1); r += 1) {
      for (const shape of names) {
        const small = await run(shape, 256 * 1024);
        const large = await run(shape, 1 << 20);
        console.log(growthLine('Chromium', shape, small, large));
      }
      for (const shape of names) await run(shape, 1 << 20, 'no-preference', `${shape}, motion not reduced`);
      const last = names.at(-1)!;
      const v = await overlay(browser, server.origin, true);
      await streamShape(v, shapes, last, gap);
      await v.page.getByRole('button', { name: 'New chat' }).click();
      await sleep(SETTLE_MS);
      await ask(v, 2);
      const again = await streamShape(v, shapes, last, gap);
      console.log(shapeLine('Chromium', { ...again, shape: `${last}, again in the same overlay after "New chat"` }, gap));
      await v.close();
    }
    if (wrong > 0) process.exitCode = 1;
    if (process.env.NIMBREL_BENCH_SHAPES_ONLY === '1') return;

    // 2. A typical 4 KB answer, about 20 characters a chunk.
    const text = typicalAnswer();
    const gap4k = Number(process.env.NIMBREL_BENCH_SMALL_GAP_MS ?? 20);
    const small = chunksOf(text, Math.round(text.length / 20));
    for (let r = 0; r < rounds; r += 1) {
      const loud = await smallRound(browser, server.origin, small, gap4k, false);
      console.log(
        `4 KB answer (${text.length} characters), ${small.length} chunks ${gap4k} ms apart, the first answer in a fresh overlay: ` +
          `main-thread processor time ${loud.first.page.toFixed(2)} ms a chunk, of which the chunk's delivery and console line ` +
          `(reference) ${loud.first.base.toFixed(2)} ms: the page adds ${(loud.first.page - loud.first.base).toFixed(2)} ms a chunk ` +
          `(its scripts run ${loud.first.script.toFixed(2)} ms a chunk; style ${loud.first.style} ms, layout ${loud.first.layout} ms; ` +
          `the rest is painting and frames)`,
      );
      console.log(
        `  a later answer in the same overlay: the page adds ${(loud.later.page - loud.later.base).toFixed(2)} ms a chunk ` +
          `(scripts ${loud.later.script.toFixed(2)} ms, style ${loud.later.style} ms, layout ${loud.later.layout} ms)`,
      );
      // 3. Without the console line, beside the plain page (the reference),
      // which runs just before and just after, so that both see the machine
      // alike. Style and layout that a script forces (by reading a size)
      // count in the scripts' time as well.
      const plainBefore = await plainRound(browser, small, gap4k);
      const quiet = await smallRound(browser, server.origin, small, gap4k, true);
      const plainAfter = await plainRound(browser, small, gap4k);
      console.log(
        `  without the console line in both (the program pays no debugging-protocol stack traces): the chunk's delivery ` +
          `(reference) ${quiet.first.base.toFixed(2)} ms; the first answer adds ${(quiet.first.page - quiet.first.base).toFixed(2)} ms ` +
          `a chunk (scripts ${quiet.first.script.toFixed(2)} ms, style ${quiet.first.style} ms, layout ${quiet.first.layout} ms), ` +
          `a later answer ${(quiet.later.page - quiet.later.base).toFixed(2)} ms (scripts ${quiet.later.script.toFixed(2)} ms, ` +
          `style ${quiet.later.style} ms, layout ${quiet.later.layout} ms)`,
      );
      const per = (plainBefore + plainAfter) / 2;
      const withFinish = (a: { page: number; finish: number }) => (a.page * small.length + a.finish) / small.length / per;
      console.log(
        `4 KB answer, ${small.length} chunks ${gap4k} ms apart, without the console line: the page's main thread takes ` +
          `${quiet.first.page.toFixed(2)} ms a chunk as the first answer, ${quiet.later.page.toFixed(2)} ms as a later one; ` +
          `the plain page (reference) ${plainBefore.toFixed(2)} ms before and ${plainAfter.toFixed(2)} ms after: ` +
          `${(quiet.first.page / per).toFixed(2)}x and ${(quiet.later.page / per).toFixed(2)}x; then "ai-done" until the ` +
          `finished answer is drawn: ${quiet.first.finish.toFixed(0)} ms and ${quiet.later.finish.toFixed(0)} ms ` +
          `(with it, ${withFinish(quiet.first).toFixed(2)}x and ${withFinish(quiet.later).toFixed(2)}x)`,
      );
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

await main();
