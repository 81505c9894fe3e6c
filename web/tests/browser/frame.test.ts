import { describe, expect, it } from 'vitest';
import { expectClean, type OpenedView, viewSession } from './harness';

const session = viewSession();
let view: OpenedView | null = null;

async function open(label: string | null, extra: { colorScheme?: 'dark' | 'light' } = {}) {
  view = await session.open({
    label,
    replies: { mac_permissions: { result: null }, account_state: { result: { signed_in: false, email: '', name: '', server: false } } },
    ...extra,
  });
  return view;
}

const rootHtml = (v: OpenedView) => v.page.locator('#root').innerHTML();
const settle = (v: OpenedView) => v.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 100))));

describe('page frame', () => {
  it.each([
    ['main', ''],
    ['some-other-window', ''],
    ['constructor', ''],
  ])('leaves the root empty for the label %j and subscribes to nothing', async (label, html) => {
    const v = await open(label);
    await settle(v);
    expect(await rootHtml(v)).toBe(html);
    expect(await v.calls()).toEqual([]);
  });

  it.each([
    ['overlay', '[data-view="overlay"]'],
    ['settings', '[data-view="settings"]'],
    ['hud', '[data-view="hud"]'],
    ['controlbar', '[data-view="controlbar"]'],
    ['welcome', 'h1'],
    ['toast', '[role="status"]'],
  ])('renders the view of %j', async (label, selector) => {
    const v = await open(label);
    await v.page.locator(selector).first().waitFor({ state: 'attached', timeout: 15_000 });
  });

  it('shows the overlay view when opened outside the program', async () => {
    const v = await open(null);
    await v.page.locator('[data-view="overlay"]').waitFor({ state: 'attached', timeout: 15_000 });
  });

  it('is served as one page with one script and one style sheet, no inline code', async () => {
    const v = await open('main');
    const head = await v.page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => ({ src: new URL(s.src).pathname, inline: s.textContent?.trim() ?? '' })),
      styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL((l as HTMLLinkElement).href).pathname),
      inlineStyles: document.querySelectorAll('style').length,
      lang: document.documentElement.lang,
      title: document.title,
    }));
    expect(head.scripts).toEqual([{ src: expect.stringMatching(/^\/assets\/index-[\w-]+\.js$/), inline: '' }]);
    expect(head.styles).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]+\.css$/)]);
    expect(head.inlineStyles).toBe(0);
    expect(head.lang).toBe('en');
    expect(head.title).toBe('Nimbrel');
  });

  it('enforces the policy: an inline script is refused and reported', async () => {
    const v = await open('main');
    await v.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.head.append(s);
    });
    await v.page.waitForFunction(() => (window as unknown as { __violations: string[] }).__violations.length > 0, null, {
      timeout: 15_000,
    });
    expect(await v.page.evaluate(() => (window as unknown as { __ran?: boolean }).__ran)).toBeUndefined();
    expect((await v.violations()).join('\n')).toMatch(/script-src/);
    session.release();
    await v.close();
  });

  it('loads the bundled fonts from its own origin', async () => {
    const v = await open('welcome');
    await v.page.getByRole('heading', { level: 1 }).waitFor({ timeout: 15_000 });
    const fonts = await v.page.evaluate(async () => {
      await document.fonts.ready;
      const title = document.querySelector('h1')!;
      return {
        family: getComputedStyle(title).fontFamily,
        loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`),
        mono: document.fonts.check('500 12px "JetBrains Mono"'),
      };
    });
    expect(fonts.family).toMatch(/^"Space Grotesk"/);
    expect(fonts.loaded).toEqual(expect.arrayContaining(['Space Grotesk 600']));
    const fontRequests = await v.page.evaluate(() =>
      performance.getEntriesByType('resource').map((e) => e.name).filter((n) => /\.woff2?$/.test(n)),
    );
    expect(fontRequests.length).toBeGreaterThan(0);
    for (const url of fontRequests) expect(url.startsWith(session.origin + '/assets/space-grotesk-')).toBe(true);
  });

  it('takes the light tokens in a light system scheme, while the welcome panel stays dark', async () => {
    const read = async (scheme: 'dark' | 'light') => {
      const v = await open('welcome', { colorScheme: scheme });
      await v.page.getByRole('heading', { level: 1 }).waitFor({ timeout: 15_000 });
      const values = await v.page.evaluate(() => {
        const root = getComputedStyle(document.documentElement);
        const panel = document.querySelector('[data-step]')!;
        // Written without leading zeros, whatever form the minifier chose.
        const token = (name: string) => root.getPropertyValue(name).trim().replace(/(^|[\s(])0\./g, '$1.');
        return {
          panel: token('--panel'),
          fg: token('--fg'),
          accent: token('--accent'),
          welcomeBg: getComputedStyle(panel).backgroundColor,
          welcomeFg: getComputedStyle(panel).color,
        };
      });
      await expectClean(v);
      await v.close();
      session.release();
      return values;
    };
    const dark = await read('dark');
    const light = await read('light');
    expect(dark).toMatchObject({ panel: 'oklch(.205 .014 250)', fg: 'oklch(.95 .006 250)', accent: 'oklch(.82 .125 205)' });
    expect(light).toMatchObject({ panel: 'oklch(.992 .002 250)', fg: 'oklch(.23 .02 250)', accent: 'oklch(.5 .11 220)' });
    expect(light.welcomeBg).toBe('rgb(6, 13, 21)');
    expect(light.welcomeFg).toBe(dark.welcomeFg);
  });
});
