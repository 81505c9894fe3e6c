// Serves the built page under the production content security policy and
// opens it in Debian's Chromium with a mock bridge in place of the shell.
// Free of the test runner, so the benchmarks under bench/ use it too.
import { createServer, type Server } from 'node:http';
import { existsSync, mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const PRODUCTION_CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; " +
  "base-uri 'none'; form-action 'none'";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, '../../dist');
export const SHOTS = process.env.NIMBREL_SHOTS_DIR ?? join(tmpdir(), 'nimbrel-web-shots');
const CHROMIUM = process.env.NIMBREL_CHROMIUM ?? '/usr/bin/chromium';

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

/** Serves dist/ on 127.0.0.1; HTML answers carry the production policy. */
export async function serveDist(): Promise<StaticServer> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no build in ${DIST}: run npm run build first`);
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(DIST, path === '/' ? '/index.html' : path));
    if (!file.startsWith(DIST + '/')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = MIME[extname(file)] ?? 'application/octet-stream';
      const headers: Record<string, string> = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = PRODUCTION_CSP;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no server address');
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-default-apps',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      // A synthetic microphone, granted without a prompt, for dictation.
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
    ],
  });
}

export type Reply = { result: unknown } | { error: string } | 'hold';

export interface ViewOptions {
  /** The window label; null opens the page as outside the program (no bridge). */
  label: string | null;
  replies?: Record<string, Reply>;
  viewport?: { width: number; height: number };
  colorScheme?: 'dark' | 'light';
  reducedMotion?: 'reduce' | 'no-preference';
  /** Opens the page with its clock stopped: its timers fire only through `page.clock`. */
  pausedClock?: boolean;
  /** Lets scripts the policy would refuse run (benchmarks' workers). */
  bypassCSP?: boolean;
}

export interface OpenedView {
  page: Page;
  context: BrowserContext;
  /** Requests that went anywhere but the test server. */
  offsite: string[];
  /** Policy violations reported by events or the console. */
  violations(): Promise<string[]>;
  pageErrors: string[];
  calls(): Promise<{ cmd: string; args: Record<string, unknown> }[]>;
  commands(): Promise<string[]>;
  settle(cmd: string, reply: { result: unknown } | { error: string }): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  setReply(cmd: string, reply: Reply): Promise<void>;
  listenerCount(event: string): Promise<number>;
  shot(name: string): Promise<string>;
  close(): Promise<void>;
}

// Runs in the page before any of its scripts: records policy violations and
// installs the mock bridge when a label is given.
function pageSetup(config: { label: string | null; replies: Record<string, unknown> }) {
  const w = window as unknown as Record<string, unknown>;
  const violations: string[] = [];
  w.__violations = violations;
  window.addEventListener(
    'securitypolicyviolation',
    (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    true,
  );
  if (config.label === null) return;

  type Handler = (e: { event: string; payload: unknown }) => void;
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: Record<string, { ok: (v: unknown) => void; fail: (e: unknown) => void }[]> = {};
  const listeners: Record<string, Set<Handler>> = {};
  const replies = { ...config.replies } as Record<string, unknown>;
  const record = (cmd: string, args: Record<string, unknown>) => calls.push({ cmd, args });

  w.__mock = {
    calls,
    replies,
    settle(cmd: string, reply: { result?: unknown; error?: string }) {
      const next = held[cmd]?.shift();
      if (!next) throw new Error(`no held call of ${cmd}`);
      if ('error' in reply) next.fail(reply.error);
      else next.ok(reply.result);
    },
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners[event] ?? [])]) h({ event, payload });
    },
    listenerCount: (event: string) => listeners[event]?.size ?? 0,
  };
  w.__NIMBREL_BRIDGE__ = {
    label: config.label,
    invoke(cmd: string, args: Record<string, unknown>) {
      record(cmd, args);
      const reply = (replies[cmd] ?? { result: null }) as 'hold' | { result?: unknown; error?: string };
      if (reply === 'hold') return new Promise((ok, fail) => (held[cmd] ??= []).push({ ok, fail }));
      return 'error' in reply ? Promise.reject(reply.error) : Promise.resolve(reply.result ?? null);
    },
    listen(event: string, handler: Handler) {
      (listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
    window: {
      hide: () => Promise.resolve(record('window.hide', {})).then(() => undefined),
      startDragging: () => Promise.resolve(record('window.start_dragging', {})).then(() => undefined),
      onFocusChanged: () => Promise.resolve(() => {}),
    },
    open: (url: string) => Promise.resolve(record('open', { url })).then(() => undefined),
  };
}

export async function openView(browser: Browser, origin: string, options: ViewOptions): Promise<OpenedView> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 820, height: 540 },
    colorScheme: options.colorScheme ?? 'dark',
    reducedMotion: options.reducedMotion ?? 'reduce',
    deviceScaleFactor: 1,
    bypassCSP: options.bypassCSP ?? false,
  });
  const page = await context.newPage();
  const offsite: string[] = [];
  const consoleViolations: string[] = [];
  const pageErrors: string[] = [];
  page.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith(origin + '/') && !url.startsWith('data:')) offsite.push(url);
  });
  page.on('console', (msg) => {
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(msg.text())) consoleViolations.push(msg.text());
  });
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  await page.addInitScript(pageSetup, { label: options.label, replies: options.replies ?? {} });
  if (options.pausedClock) {
    const start = Date.now();
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
  }
  await page.goto(`${origin}/`, { waitUntil: 'load' });

  const mock = <T>(fn: string, ...args: unknown[]) =>
    page.evaluate(
      ([name, rest]) => {
        const m = (window as unknown as { __mock: Record<string, (...a: unknown[]) => unknown> }).__mock;
        return m[name as string](...(rest as unknown[]));
      },
      [fn, args] as const,
    ) as Promise<T>;

  const calls = () =>
    page.evaluate(() => (window as unknown as { __mock: { calls: { cmd: string; args: Record<string, unknown> }[] } }).__mock.calls);

  return {
    page,
    context,
    offsite,
    pageErrors,
    async violations() {
      const fromEvents = await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations);
      return [...fromEvents, ...consoleViolations];
    },
    calls,
    commands: async () => (await calls()).map((c) => c.cmd),
    settle: (cmd, reply) => mock<void>('settle', cmd, reply),
    emit: (event, payload) => mock<void>('emit', event, payload),
    setReply: (cmd, reply) =>
      page.evaluate(([c, r]) => {
        (window as unknown as { __mock: { replies: Record<string, unknown> } }).__mock.replies[c as string] = r;
      }, [cmd, reply] as const),
    listenerCount: (event) => mock<number>('listenerCount', event),
    async shot(name) {
      mkdirSync(SHOTS, { recursive: true });
      const file = join(SHOTS, `${name}.png`);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: file });
      return file;
    },
    close: () => context.close(),
  };
}

/** Waits (generously) until the page's commands include `cmd`. */
export async function waitForCommand(view: OpenedView, cmd: string, times = 1): Promise<void> {
  await view.page.waitForFunction(
    ([c, n]) =>
      (window as unknown as { __mock: { calls: { cmd: string }[] } }).__mock.calls.filter((x) => x.cmd === c).length >=
      (n as number),
    [cmd, times] as const,
    { timeout: 15_000 },
  );
}

/** Asserts the page kept to the policy and the loopback server. */
export async function expectClean(view: OpenedView): Promise<void> {
  const violations = await view.violations();
  if (violations.length || view.offsite.length || view.pageErrors.length) {
    throw new Error(
      `policy violations: ${JSON.stringify(violations)}; offsite requests: ${JSON.stringify(view.offsite)}; ` +
        `page errors: ${JSON.stringify(view.pageErrors)}`,
    );
  }
}

