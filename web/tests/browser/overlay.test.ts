import { readFileSync } from 'node:fs';
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { markdownHtml } from '../../src/overlay/markdown';
import { waitForCommand, type OpenedView, viewSession } from './harness';

const session = viewSession();
let view: OpenedView | null = null;

// A 1x1 JPEG is not needed: the overlay never shows the screenshot, it only sends it.
const context = {
  content_type: 'email',
  selected_text: 'Hi team,\nthe release moves to Friday because the installer still fails on older machines.\nThanks, Sam',
  screenshot_b64: 'AAAA',
  window_title: 'Inbox - Mail',
  app_context: { app_name: 'Mail', browser_url: null, file_path: null },
  quick_actions: [
    { label: 'Reply', prompt: 'Write a reply' },
    { label: 'Summarize', prompt: 'Summarize this' },
  ],
  entity: { type: 'date', value: 'Friday', actions: [{ label: 'Copy', tool: 'copy_to_clipboard', args: { text: 'Friday' } }] },
};

async function overlay(config: Record<string, unknown> = {}, pausedClock = false) {
  view = await session.open({
    label: 'overlay',
    pausedClock,
    viewport: { width: 440, height: 460 },
    replies: {
      get_config: { result: { default_model: 'llama3', agent: 'builtin', quick_actions_enabled: true, clean_responses: false, ...config } },
      list_models: { result: ['llama3'] },
    },
  });
  await waitForCommand(view, 'list_models');
  return view;
}

/** Asks a question in the input bar and waits for the answer's request. */
async function ask(v: OpenedView, question: string) {
  await v.page.getByRole('textbox', { name: 'Message' }).fill(question);
  await v.page.keyboard.press('Enter');
  await waitForCommand(v, 'stream_query');
}

/** The answers of every shape the render benchmarks stream (bench/render/shapes.js). */
const benchShapes = (() => {
  const scope: { __benchShapes?: { names: string[]; answer: (shape: string, size: number) => string } } = {};
  new Function('globalThis', readFileSync(new URL('../../../bench/render/shapes.js', import.meta.url), 'utf8'))(scope);
  return scope.__benchShapes!;
})();

/**
 * The text of an answer (`turn`) outside boxes laid out only near the view,
 * and the most text one box holds outside the boxes inside it, two frames on.
 */
const boxedText = (turn: Locator) =>
  turn.evaluate(async (el) => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    // Text nodes that start or end inside a surrogate pair: a character cut in two.
    let split = 0;
    const low = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;
    const high = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
    // The text of `e` outside its boxes, and the most text one box holds outside the boxes inside it.
    const walk = (e: Element): [number, number] => {
      let own = 0;
      let most = 0;
      for (const n of e.childNodes) {
        if (n.nodeType === Node.TEXT_NODE) {
          const data = (n as Text).data;
          own += data.length;
          if (data && (low(data.charCodeAt(0)) || high(data.charCodeAt(data.length - 1)))) split += 1;
        }
        if (n.nodeType !== Node.ELEMENT_NODE) continue;
        const [inner, innerMost] = walk(n as Element);
        most = Math.max(most, innerMost);
        if (getComputedStyle(n as Element).contentVisibility === 'auto') most = Math.max(most, inner);
        else own += inner;
      }
      return [own, most];
    };
    const [outside, most] = walk(el);
    return { outside, most, split };
  });

const REFERENCES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"' };

/** The text of HTML as marked writes it, without spaces. */
const textOf = (html: string) =>
  html
    .replace(/<[^>]*>/g, '')
    .replace(/&(?:#(\d+)|(\w+));/g, (all, code: string | undefined, name: string | undefined) =>
      code ? String.fromCodePoint(Number(code)) : (REFERENCES[name!] ?? all),
    )
    .replace(/\s+/g, '');

const pwned = (v: OpenedView) => v.page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned ?? null);

describe('overlay view', () => {
  it('shows the shake context and quick actions, then a safe Markdown answer', async () => {
    const v = await overlay();
    await v.emit('shake-detected', null);
    await v.emit('context-ready', context);
    await v.page.getByRole('button', { name: 'Reply' }).waitFor({ timeout: 15_000 });
    expect(await v.page.getByText('3 lines').count()).toBe(1);
    expect(await v.page.getByRole('button', { name: 'Screenshot on' }).count()).toBe(1);
    await waitForCommand(v, 'resize_overlay');
    expect((await v.calls()).filter((c) => c.cmd === 'resize_overlay').at(-1)?.args).toEqual({ height: 190 });
    await v.shot('overlay-quick-actions');

    await v.page.getByRole('button', { name: 'Reply' }).click();
    await waitForCommand(v, 'stream_query');
    const answer = [
      "Here's a short reply:",
      '',
      '```draft',
      'Hi Sam, **thanks** for the heads-up. Friday works.',
      '```',
      '',
      '<img src="https://tracker.example/p.png" onerror="window.__pwned=1"> <script>window.__pwned=2</script>',
      '',
      '![pixel](https://tracker.example/q.png) [bad](javascript:window.__pwned=3) [docs](https://docs.example/a) `code`',
      '',
      '| a | b |',
      '|---|---|',
      '| 1 | 2 |',
    ].join('\n');
    await v.emit('ai-chunk', answer);
    await v.emit('ai-done', null);
    const insert = v.page.getByRole('button', { name: 'Insert' });
    await insert.waitFor({ timeout: 15_000 });

    const area = v.page.locator('[class*="markdown"]').last();
    expect(await area.locator('img, script, iframe').count()).toBe(0);
    expect(await area.innerText()).toContain('<img src="https://tracker.example/p.png" onerror="window.__pwned=1">');
    expect(await area.locator('blockquote').innerText()).toContain('Hi Sam, thanks for the heads-up.');
    expect(await area.getByRole('link', { name: 'pixel' }).getAttribute('href')).toBe('https://tracker.example/q.png');
    expect(await area.getByText('bad').getAttribute('href')).toBeNull();

    await area.getByText('bad').click();
    await area.getByRole('link', { name: 'docs' }).click({ button: 'middle' });
    await area.getByRole('link', { name: 'pixel' }).click({ button: 'right' });
    await area.getByRole('link', { name: 'docs' }).click();
    await waitForCommand(v, 'open');
    const opened = (await v.calls()).filter((c) => c.cmd === 'open').map((c) => c.args.url);
    expect(opened).toEqual(['https://docs.example/a']);
    expect(await pwned(v)).toBeNull();
    expect(v.page.url().startsWith(session.origin)).toBe(true);

    await insert.click();
    await waitForCommand(v, 'insert_text');
    const inserted = (await v.calls()).find((c) => c.cmd === 'insert_text')?.args;
    expect(inserted).toEqual({ text: 'Hi Sam, thanks for the heads-up. Friday works.' });
    await v.page.getByRole('button', { name: 'Report this reply' }).click();
    await waitForCommand(v, 'report_reply');
    await v.shot('overlay-answer');
  });

  it('shows the tool log and the approval dialog of an agent run', async () => {
    const v = await overlay({ agent: 'claude' });
    await v.emit('context-ready', { ...context, quick_actions: [] });
    await v.page.getByRole('textbox', { name: 'Message' }).fill('Tidy my notes folder');
    await v.page.keyboard.press('Enter');
    await waitForCommand(v, 'external_query');
    await v.emit('tool-calling', { call_id: 'a', name: 'list_dir', args: { path: 'C:\\Users\\me\\notes' }, risk: 'safe' });
    await v.emit('tool-result', { call_id: 'a', name: 'list_dir', success: true, result: '3 files', duration_ms: 14 });
    await v.emit('tool-calling', { call_id: 'b', name: 'press_key', args: { modifiers: ['ctrl'], key: 's' }, risk: 'review' });
    await v.page.getByText('Pressing ctrl+s').waitFor({ timeout: 15_000 });
    expect(await v.page.getByText('2 steps').count()).toBe(1);
    expect(await v.page.getByRole('button', { name: 'Stop' }).count()).toBe(1);
    await v.emit('approval-required', {
      call_id: 'c',
      tool: 'run_command',
      args: { program: 'git', args: ['commit', '-m', 'new notes'], working_dir: 'C:\\work' },
      description: 'Run command: git',
      risk_level: 'high',
    });
    const dialog = v.page.getByRole('alertdialog', { name: 'Permission needed' });
    await dialog.waitFor({ timeout: 15_000 });
    expect(await dialog.locator('pre').innerText()).toBe('git commit -m "new notes"\nworking_dir: C:\\work');
    expect(await v.page.evaluate(() => document.activeElement?.textContent)).toBe('Deny');
    await v.shot('overlay-approval');
    await dialog.getByRole('button', { name: 'Allow' }).click();
    await waitForCommand(v, 'approve_tool_call');
    expect(await dialog.count()).toBe(0);
  });

  it('starts one run for a double click on Read', async () => {
    const v = await overlay();
    const path = '/home/ada/notes.txt';
    await v.emit('context-ready', {
      ...context,
      quick_actions: [],
      entity: { type: 'file_path', value: path, actions: [{ label: 'Read', tool: 'read_file', args: { path } }] },
    });
    // The entity card shows in the expanded card, after a first answer.
    await ask(v, 'What is this file?');
    await v.emit('ai-chunk', 'A notes file.');
    await v.emit('ai-done', null);
    const read = v.page.getByRole('button', { name: 'Read', exact: true });
    await read.waitFor({ timeout: 15_000 });
    await read.dblclick();
    await waitForCommand(v, 'agent_query');
    expect((await v.commands()).filter((c) => c === 'agent_query')).toHaveLength(1);
    expect(await read.isDisabled()).toBe(true);
    await v.page.getByText('Thinking').waitFor({ timeout: 15_000 });
    await v.emit('ai-chunk', 'The notes list three tasks.');
    await v.emit('ai-done', null);
    await v.page.getByText('The notes list three tasks.').waitFor({ timeout: 15_000 });
    expect((await v.calls()).filter((c) => c.cmd === 'agent_query').map((c) => c.args)).toEqual([
      { prompt: `Read the file at path: ${path}` },
    ]);
    expect(await read.isEnabled()).toBe(true);
  });

  it('streams a long code answer into one code box that ends with the latest text', async () => {
    const v = await overlay();
    await ask(v, 'Write the table');
    const lines = Array.from({ length: 3000 }, (_, i) => `row ${i} <td>&amp;</td>`);
    const answer = `Here it is:\n\n\`\`\`html\n${lines.join('\n')}\n\`\`\`\n\nDone.`;
    for (let at = 0; at < answer.length; at += 4000) await v.emit('ai-chunk', answer.slice(at, at + 4000));
    const streamed = v.page.locator('[data-streamed]');
    await streamed.getByText('Done.').waitFor({ timeout: 15_000 });
    expect(await streamed.locator('pre').count()).toBe(1);
    // The block's lines: its boxes of lines not laid out yet are not drawn,
    // so they are read as held, each box a line or more.
    const code = lines.join('\n');
    const text = (pre: Locator) =>
      pre.evaluate((el) => [...el.querySelectorAll('[class*="codeLines"]')].map((box) => box.textContent).join('\n'));
    expect(await text(streamed.locator('pre'))).toBe(code);
    await streamed.locator('pre').evaluate((el) => ((el as unknown as { kept: boolean }).kept = true));
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 15_000 });
    // The finished answer is the streamed one, kept as it was drawn.
    expect(await v.page.locator('pre').evaluate((el) => (el as unknown as { kept?: boolean }).kept)).toBe(true);
    expect(await text(v.page.locator('[class*="markdown"] pre'))).toBe(code);
  });

  // The page is drawn without an accelerated compositor: a blurred shadow on
  // the card would be drawn again with every change inside it. Around the
  // card, the bands must draw the very pixels the card's own shadow draws.
  it.each(['dark', 'light'] as const)('draws the card shadow of the %s scheme around the card, not with it', async (scheme) => {
    const v = await overlay();
    await v.page.emulateMedia({ colorScheme: scheme });
    await ask(v, 'Write the table');
    await v.emit('ai-chunk', 'Here it is.');
    await v.page.locator('[data-streamed]').getByText('Here it is.').waitFor({ timeout: 15_000 });
    const card = v.page.locator('[data-view="overlay"] > div:last-child');
    expect(await card.evaluate((el) => getComputedStyle(el).boxShadow)).toBe('none');
    const box = (await card.boundingBox())!;
    const { width, height } = v.page.viewportSize()!;
    // Everything the window shows outside the card's box.
    const around = [
      { x: 0, y: 0, width, height: box.y },
      { x: 0, y: box.y + box.height, width, height: height - box.y - box.height },
      { x: 0, y: 0, width: box.x, height },
      { x: box.x + box.width, y: 0, width: width - box.x - box.width, height },
    ];
    const shots = () => Promise.all(around.map((clip) => v.page.screenshot({ clip, omitBackground: true })));
    const bands = await shots();
    await v.page.addStyleTag({
      content:
        '[data-view="overlay"] > div:first-child { display: none } ' +
        '[data-view="overlay"] > div:last-child { box-shadow: var(--shadow) !important }',
    });
    const own = await shots();
    expect(bands.map((png) => png.toString('base64'))).toEqual(own.map((png) => png.toString('base64')));
  });

  // A long list, table and paragraph grow as one block each: the page must still
  // answer between its updates, when the answer is finished, and when it is
  // opened again from the history. The page notes its longest task in each of
  // these phases, and script calls are sent all along, each timed from the
  // test's side.
  it.each([
    ['list', (i: number) => `- item ${i} of the list, with **bold** text and \`code\` in it`, 'li'],
    ['table', (i: number) => `| ${i} | cell with **bold** text | \`code\` and more words |`, 'tbody tr'],
    ['paragraph', (i: number) => `Line ${i} of the paragraph with **bold** text and \`code\` in it`, 'br'],
  ])('answers script calls while a long %s streams in, finishes and opens again', async (_shape, line, selector) => {
    const v = await overlay();
    await v.page.evaluate(() => {
      const w = window as unknown as { __longestTask: number };
      w.__longestTask = 0;
      new PerformanceObserver((list) => {
        for (const task of list.getEntries()) w.__longestTask = Math.max(w.__longestTask, task.duration);
      }).observe({ type: 'longtask' });
    });
    // The longest task since the last reading; read once the tasks have been reported.
    const longestTask = () =>
      v.page.evaluate(
        () =>
          new Promise<number>((done) =>
            setTimeout(() => {
              const w = window as unknown as { __longestTask: number };
              done(Math.round(w.__longestTask));
              w.__longestTask = 0;
            }, 100),
          ),
      );
    await ask(v, 'List them');
    const count = 16_000;
    const head = selector === 'tbody tr' ? '| n | what | more |\n|---|---|---|\n' : '';
    const answer = `${head}${Array.from({ length: count }, (_, i) => line(i)).join('\n')}\n\nThe end-of-answer mark.`;
    const waits: number[] = [];
    let pinging = true;
    const pinger = (async () => {
      while (pinging) {
        const sent = Date.now();
        // The page is gone once a failed test has ended.
        if (!(await v.page.evaluate(() => true).catch(() => false))) break;
        waits.push(Date.now() - sent);
        await new Promise((ok) => setTimeout(ok, 25));
      }
    })();
    const size = Math.ceil(answer.length / 200);
    for (let at = 0; at < answer.length; at += size) {
      await v.emit('ai-chunk', answer.slice(at, at + size));
      await new Promise((ok) => setTimeout(ok, 10));
    }
    // Looks only at the answer's last text: a search of the whole answer
    // would itself keep the page busy.
    const shownToTheEnd = () =>
      v.page.waitForFunction(
        () => {
          const turns = document.querySelectorAll('[class*="assistantTurn"]');
          let node = turns[turns.length - 1]?.firstElementChild ?? null;
          while (node?.lastElementChild) node = node.lastElementChild;
          return node?.textContent?.includes('end-of-answer mark') ?? false;
        },
        null,
        { timeout: 120_000, polling: 200 },
      );
    const afterNextFrame = () => v.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    await shownToTheEnd();
    const tasks = [await longestTask()];
    const streamedWaits = waits.length;
    const turn = v.page.locator('[class*="assistantTurn"]').last();
    // The boxes the long block is drawn in while it streams, each marked.
    const boxes = '[class*="module_piece_"], [class*="module_lines_"]';
    const drawnBoxes = await turn.evaluate((el, query) => {
      (el.querySelector('li, tr, span') as unknown as { kept: boolean }).kept = true;
      const all = el.querySelectorAll(query);
      for (const box of all) (box as unknown as { kept: boolean }).kept = true;
      return all.length;
    }, boxes);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 60_000 });
    // A frame after the finished answer is shown: what finishing it cost is in it.
    await afterNextFrame();
    tasks.push(await longestTask());
    const finishWaits = waits.length;
    // The finished answer is the streamed one, kept as it was drawn, all its
    // lines there. A block this long stays in the boxes it streamed in, all
    // but the growing piece's last few, drawn again with the last text:
    // laying it out whole when finished was one task of one to three seconds.
    expect(await turn.evaluate((el) => (el.querySelector('li, tr, span') as unknown as { kept?: boolean } | null)?.kept)).toBe(true);
    const finishedBoxes = await turn.evaluate(
      (el, query) => [...el.querySelectorAll(query)].map((box) => (box as unknown as { kept?: boolean }).kept === true),
      boxes,
    );
    const keptBoxes = finishedBoxes.indexOf(false) < 0 ? finishedBoxes.length : finishedBoxes.indexOf(false);
    expect(drawnBoxes).toBeGreaterThan(50);
    expect(keptBoxes).toBeGreaterThanOrEqual(drawnBoxes - 4);
    expect(finishedBoxes.slice(keptBoxes)).not.toContain(true);
    // A paragraph's lines after its first start with a line break or, in pieces, a box each.
    const lineQuery = selector === 'br' ? 'br, [class*="lines"]' : selector;
    const lines = (el: Element, query: string) => el.querySelectorAll(query).length;
    expect(await turn.evaluate(lines, lineQuery)).toBe(selector === 'br' ? count - 1 : count);

    // The same answer opened again from the history is taken in step by step,
    // calls answered in between, and drawn once.
    await v.setReply('get_history', {
      result: [{ id: '1', timestamp: '2026-03-01T09:05:00Z', content_type: 'text', context_preview: '', query: 'List them', response: answer, tool_calls: [] }],
    });
    await v.page.keyboard.press('Control+h');
    await v.page.getByText('Session History').waitFor({ timeout: 15_000 });
    await v.page.getByRole('listbox').getByText('List them').waitFor({ timeout: 15_000 });
    await v.page.keyboard.press('Enter');
    await v.page.getByText('Session History').waitFor({ state: 'detached', timeout: 15_000 });
    await shownToTheEnd();
    await afterNextFrame();
    tasks.push(await longestTask());
    pinging = false;
    await pinger;
    expect(await v.page.locator('[class*="assistantTurn"]').last().evaluate(lines, lineQuery)).toBe(selector === 'br' ? count - 1 : count);
    // The calls' bound is generous for a busy machine, where a call also waits
    // for the test's own process and the page's longest tasks (printed beside
    // the waits) stretch with the load: rendering the growing block again at
    // every update kept calls waiting for many seconds.
    const phases = [waits.slice(0, streamedWaits), waits.slice(streamedWaits, finishWaits), waits.slice(finishWaits)];
    expect(
      Math.max(...waits),
      `longest tasks streaming | finishing | opening: ${tasks.join(' | ')} ms; ` +
        `waits: ${phases.map((w) => w.join(' ')).join(' | ')}`,
    ).toBeLessThan(3000);
  }, 240_000);

  // While it streams a long list is drawn as a column of lists: the items must
  // sit where the finished answer's one list puts them, numbered as in it (a
  // list this long goes into one list when finished; a longer one stays drawn
  // as a column, which is thereby shown to look the same).
  it('draws a long list in the same places, numbered the same, streaming and finished', async () => {
    const v = await overlay();
    await ask(v, 'List them');
    const items = Array.from({ length: 180 }, (_, i) => `${i + 3}. step ${i + 3} of the plan, with **bold** text`);
    const answer = `Intro.\n\n${items.join('\n')}\n\nAfter the list.`;
    const size = Math.ceil(answer.length / 40);
    for (let at = 0; at < answer.length; at += size) {
      await v.emit('ai-chunk', answer.slice(at, at + size));
      await new Promise((ok) => setTimeout(ok, 40));
    }
    await v.page.locator('[data-streamed]').getByText('After the list.').waitFor({ timeout: 30_000 });
    const layout = () =>
      v.page.locator('[class*="assistantTurn"]').last().evaluate((turn) => {
        const top = turn.getBoundingClientRect().top;
        const lists = [...turn.querySelectorAll('ol')];
        const numbers = lists.flatMap((ol) => [...ol.children].map((li, i) => [ol.start + i, li.textContent!.split(' ')[1]]));
        const tops = [...turn.querySelectorAll('li, p')].map((el) => Math.round(el.getBoundingClientRect().top - top));
        return { lists: lists.length, numbers, tops };
      });
    const drawn = await layout();
    expect(drawn.lists).toBeGreaterThan(1);
    for (const [n, text] of drawn.numbers) expect(String(n)).toBe(text);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const finished = await layout();
    expect(finished.lists).toBe(1);
    expect(finished.numbers).toEqual(drawn.numbers);
    expect(finished.tops).toEqual(drawn.tops);
  });

  // A step may add many items to a long list, or lines to a long paragraph,
  // at once: they go into boxes of about 4 KB of text each (a list's
  // numbered on, a paragraph's each starting a line), so that only the boxes
  // near the view are laid out (one box for a step's items laid out all).
  it.each([
    ['list', (i: number) => `${i + 1}. step ${i + 1} of the plan, with **bold** text`, 'module_piece_'],
    ['paragraph', (i: number) => `Line ${i + 1} of the paragraph, with **bold** text`, 'module_lines_'],
  ])('puts the many %s lines a step adds into boxes of a few KB each', async (shape, line, box) => {
    const v = await overlay();
    await ask(v, 'List them');
    const count = 2000;
    const answer = `Intro.\n\n${Array.from({ length: count }, (_, i) => line(i)).join('\n')}\n\nAfter the block.`;
    for (let at = 0; at < answer.length; at += 15_000) await v.emit('ai-chunk', answer.slice(at, at + 15_000));
    const turn = v.page.locator('[data-streamed], [class*="assistantTurn"]').last();
    const drawn = () =>
      turn.evaluate((el, box) => {
        const boxes = [...el.querySelectorAll(`[class*="${box}"]`)].map((b) => b.textContent?.length ?? 0);
        const numbers = [...el.querySelectorAll('ol')].flatMap((ol) => [...ol.children].map((li, i) => [ol.start + i, li.textContent!.split(' ')[1]]));
        // Each line after the first starts with a line break or a box.
        const lines = el.querySelectorAll('br, [class*="module_lines_"]').length;
        return { boxes, numbers, lines };
      }, box);
    await turn.getByText('After the block.').waitFor({ timeout: 30_000 });
    const streamed = await drawn();
    if (shape === 'list') expect(streamed.numbers.length).toBe(count);
    else expect(streamed.lines).toBe(count - 1);
    for (const [n, text] of streamed.numbers) expect(String(n)).toBe(text);
    expect(streamed.boxes.length).toBeGreaterThan(10);
    // About 4 KB of text, and a line more at most.
    expect(Math.max(...streamed.boxes)).toBeLessThan(4096 + 100);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const finished = await drawn();
    expect(finished.numbers).toEqual(streamed.numbers);
    expect(finished.lines).toBe(streamed.lines);
  });

  // A line of more than 8 KB goes into boxes too, cut at a space: while the
  // paragraph streams, the box after such a cut goes on with the line; once
  // finished and small enough to be one paragraph again, the line is whole
  // again, with no line break where it was cut.
  it('joins a long line cut into boxes again when its paragraph is finished', async () => {
    const v = await overlay();
    await ask(v, 'Go on');
    const long = 'word '.repeat(1800).trim();
    const lines = [...Array.from({ length: 40 }, (_, i) => `Line ${i} before.`), long, ...Array.from({ length: 40 }, (_, i) => `Line ${i} after.`)];
    const answer = `${lines.join('\n')}\n\nAfter the paragraph.`;
    const turn = v.page.locator('[data-streamed], [class*="assistantTurn"]').last();
    const drawn = () =>
      turn.evaluate((el) => ({
        breaks: el.querySelectorAll('br').length,
        boxes: el.querySelectorAll('[class*="module_lines_"]').length,
        goOn: el.querySelectorAll('[data-on]').length,
      }));
    let goOn = 0;
    const size = Math.ceil(answer.length / 40);
    for (let at = 0; at < answer.length; at += size) {
      await v.emit('ai-chunk', answer.slice(at, at + size));
      goOn = Math.max(goOn, (await drawn()).goOn);
    }
    await turn.getByText('After the paragraph.').waitFor({ timeout: 30_000 });
    goOn = Math.max(goOn, (await drawn()).goOn);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    expect(goOn).toBeGreaterThan(0);
    expect(await drawn()).toEqual({ breaks: lines.length - 1, boxes: 0, goOn: 0 });
  });

  // Whatever its shape, an answer is drawn in boxes that the engine lays out
  // only near the view, each holding a few KB of its text: a step then lays
  // out the boxes near the end only, and a box scrolled into view costs a
  // bounded layout. Seen while it streams and once finished.
  const code = Array.from({ length: 1500 }, (_, i) => `const value${i} = compute(${i}, 'abcdefghij');`);
  const paragraph = Array.from({ length: 600 }, (_, i) => `Line ${i} of the paragraph, with **bold** text.`);
  const oneLine = 'lorem ipsum dolor sit amet '.repeat(3600);
  const markedLine = 'lorem **ipsum** dolor *sit* `amet` '.repeat(2400);
  const plain = paragraph.map((l) => l.replace(/\*\*/g, ''));
  const nested: Record<string, string> = {
    'a table of long rows': `| a | b |\n|---|---|\n${Array.from({ length: 150 }, (_, i) => `| row ${i} | ${'word '.repeat(120)} |`).join('\n')}\n\nAfter.`,
    'a long code block in a list item': `- Here:\n\n  \`\`\`\n${code.map((l) => `  ${l}`).join('\n')}\n  \`\`\`\n\nAfter.`,
    'a long code block in a quotation': `> \`\`\`\n${code.map((l) => `> ${l}`).join('\n')}\n> \`\`\`\n\nAfter.`,
    'a long code block in an item of a long list': `${Array.from({ length: 300 }, (_, i) => `- item ${i} of the list`).join('\n')}\n- Here:\n\n  \`\`\`\n${code.map((l) => `  ${l}`).join('\n')}\n  \`\`\`\n${Array.from({ length: 300 }, (_, i) => `- item ${i} after`).join('\n')}\n\nAfter.`,
    'a long list in a quotation': `${code.map((l) => `> - ${l}`).join('\n')}\n\nAfter.`,
    'a paragraph of one long line': `${oneLine}\n\nAfter.`,
    'a code block of one long line': `\`\`\`\n${oneLine}\n\`\`\`\n\nAfter.`,
    'a table row of one long cell': `| a | b |\n|---|---|\n| x | ${oneLine} |\n\nAfter.`,
    'a list item of one long line': `- ${oneLine}\n- b\n\nAfter.`,
    'a long paragraph ended by a quotation': `${paragraph.join('\n')}\n> quoted\n\nAfter.`,
    'a long paragraph ended by a rule': `${paragraph.join('\n')}\n***\n\nAfter.`,
    'a long setext heading': `${paragraph.join('\n')}\n===\n\nAfter.`,
    'a long raw HTML block': `<div>\n${paragraph.join('\n')}\n</div>\n\nAfter.`,
    'a list item of many paragraphs': `- ${Array.from({ length: 300 }, (_, i) => `Paragraph ${i} of the item, ${'word '.repeat(16)}`).join('\n\n  ')}\n- b\n\nAfter.`,
    'a long paragraph in a list item': `- ${paragraph.join('\n  ')}\n- b\n\nAfter.`,
    'a long paragraph and a short one in a quotation': `> ${paragraph.join('\n> ')}\n>\n> Short.\n\nAfter.`,
    'a long paragraph deep in nested lists': `- a\n  - b\n    - c\n      - ${paragraph.join('\n        ')}\n\nAfter.`,
    'a long list in steps of many KB': `${Array.from({ length: 12_000 }, (_, i) => `- item ${i} of the list, with words`).join('\n')}\n\nAfter.`,
    'a long paragraph in strong emphasis': `**${plain.join('\n')}**\n\nAfter.`,
    'a long paragraph in strong emphasis in a list item': `- **${plain.join('\n  ')}**\n- b\n\nAfter.`,
    'a long paragraph linked by a late definition': `[${plain.join('\n')}][r]\n\nMore.\n\n[r]: https://example.com/r\n\nAfter.`,
    'a long raw HTML block in a list item': `- <div>\n  ${paragraph.join('\n  ')}\n  </div>\n\nAfter.`,
    'a long raw HTML block in a quotation': `> <div>\n> ${paragraph.join('\n> ')}\n> </div>\n\nAfter.`,
    'a paragraph of one long line with marks': `${markedLine}\n\nAfter.`,
    'a heading of one long line': `# ${oneLine}\n\nAfter.`,
    'a quotation of one long line': `> ${markedLine}\n\nAfter.`,
    'a long paragraph ended by one long line': `${paragraph.join('\n')}\n${markedLine}\n\nAfter.`,
    'a long list ended by an item of one long line': `${code.map((l) => `- ${l}`).join('\n')}\n- ${markedLine}\n\nAfter.`,
    'a long table ended by a row of one long cell': `| a | b |\n|---|---|\n${code.map((l) => `| x | ${l} |`).join('\n')}\n| x | ${markedLine} |\n\nAfter.`,
    'a table row of many long cells': `| ${Array.from({ length: 30 }, (_, i) => `h${i}`).join(' | ')} |\n|${'---|'.repeat(30)}\n| ${Array.from({ length: 30 }, (_, i) => `cell ${i} ${'word '.repeat(600)}`).join(' | ')} |\n\nAfter.`,
    'a finished paragraph of 15 KB': `${Array.from({ length: 290 }, (_, i) => `Line ${i} of the paragraph with plain words in it.`).join('\n')}\n\nAfter.`,
    'a finished list of 15 KB': `${Array.from({ length: 90 }, (_, i) => `- item ${i} ${'with plain words '.repeat(9)}`).join('\n')}\n\nAfter.`,
    'a finished table of 15 KB': `| a | b |\n|---|---|\n${Array.from({ length: 70 }, (_, i) => `| ${i} | ${'with plain words '.repeat(11)} |`).join('\n')}\n\nAfter.`,
    'a tight item of long inline text before a nested list': `- ${'a '.repeat(2000)}**${'b '.repeat(3999)}b** ${'c '.repeat(4000)}\n  - nested\n- next\n\nAfter.`,
    'a table row of four cells of 8 KB each': `| a | b | c | d |\n|---|---|---|---|\n| ${Array.from({ length: 4 }, () => 'word '.repeat(1600).trim()).join(' | ')} |\n\nAfter.`,
    'a table header of four cells of 8 KB each': `| ${Array.from({ length: 4 }, () => 'word '.repeat(1600).trim()).join(' | ')} |\n|---|---|---|---|\n| a | b | c | d |\n\nAfter.`,
    'plain, then marked paragraphs, then a heading of 8 KB': `${Array.from({ length: 8 }, (_, k) =>
      [
        ...Array.from({ length: 19 }, (_, i) => `Plain ${k} ${i} ${'words in a line '.repeat(12)}`),
        ...Array.from({ length: 19 }, (_, i) => `Marked *${k}* ${i} ${'words in a line '.repeat(12)}`),
        `# ${'heading words '.repeat(585)}`,
      ].join('\n\n'),
    ).join('\n\n')}\n\nAfter.`,
    'a long code block with CRLF line ends': `\`\`\`\r\n${code.join('\r\n')}\r\n\`\`\`\r\n\r\nAfter.`,
    'many code blocks with CRLF line ends, each followed by a paragraph': `${Array.from({ length: 300 }, (_, i) => `\`\`\`\r\nconst x${i} = ${i};\r\n\`\`\`\r\n\r\nParagraph ${i} with *marks*.`).join('\r\n\r\n')}\r\n\r\nAfter.`,
    'a long code block closed after a carriage return': `\`\`\`\n${code.join('\n')}\r\`\`\`\n\nAfter.`,
    'many headings with CR line ends': `${plain.map((l) => `# ${l}`).join('\r')}\r\rAfter.`,
    'many rules and paragraphs with CR line ends': `${plain.map((l) => `${l}\r\r***`).join('\r')}\r\rAfter.`,
    'many headings, one a line': `${plain.map((l) => `## ${l}`).join('\n')}\n\nAfter.`,
    'many paragraphs with CRLF line ends': `${plain.join('\r\n\r\n')}\r\n\r\nAfter.`,
    'a line of words without spaces': `${'\u8a9e\u6587\u5b57\u3002'.repeat(24_000)}\n\nAfter.`,
    'a line of emoji without spaces': `${'\u{1F600}\u{1F680}'.repeat(20_000)}\n\nAfter.`,
    'a code block of one long line of emoji': `\`\`\`\n${'\u{1F600}x'.repeat(30_000)}\n\`\`\`\n\nAfter.`,
  };
  it.each([...benchShapes.names, ...Object.keys(nested)])('draws %s in boxes of a few KB each, streamed and finished', async (shape) => {
    const v = await overlay();
    await ask(v, 'Go on');
    const answer = nested[shape] ?? benchShapes.answer(shape, 96 * 1024);
    const turn = v.page.locator('[class*="assistantTurn"]').last();
    const measure = () => boxedText(turn);
    let streamed = { outside: 0, most: 0, split: 0 };
    const step = Math.ceil(answer.length / 24);
    for (let at = 0, end = 0; at < answer.length; at = end) {
      // Whole characters, as the program sends them.
      end = at + step;
      if (/[\ud800-\udbff]/.test(answer[end - 1] ?? '')) end += 1;
      await v.emit('ai-chunk', answer.slice(at, end));
      const now = await measure();
      streamed = { outside: Math.max(streamed.outside, now.outside), most: Math.max(streamed.most, now.most), split: streamed.split + now.split };
    }
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const finished = await measure();
    // The text shown is the whole text's rendering, nothing lost, doubled or
    // moved (spaces aside).
    const shown = await turn.evaluate((el) => el.textContent!.replace(/\s+/g, ''));
    expect(shown).toBe(textOf(markdownHtml(answer)));
    // A code block drawn in boxes keeps every line, in order.
    if (shape.startsWith('a long code block in a')) {
      const drawn = await turn.locator('pre').evaluate((el) => [...el.querySelectorAll('[class*="codeLines"]')].map((box) => box.textContent).join('\n'));
      expect(drawn).toBe(code.join('\n'));
    }
    // A box of parts holds at most GROUP_SIZE characters of HTML, or one part
    // (PART_SIZE and one block of less than 8 KB of text); a longer block is
    // in boxes of about 4 KB, cut at line ends, a line of more than 8 KB at a
    // space or between two characters, never inside one.
    for (const seen of [streamed, finished]) {
      expect(seen.outside).toBe(0);
      expect(seen.most).toBeLessThanOrEqual(12 * 1024);
      expect(seen.split).toBe(0);
    }
  });

  // A reference defined after the blocks that use it fills their links in
  // where they are drawn: nothing is parsed or laid out again.
  it('fills in the links of drawn blocks when their reference is defined later', async () => {
    const v = await overlay();
    await ask(v, 'Sources?');
    const uses = Array.from({ length: 400 }, (_, i) => `Point ${i} is in [the source][src] and [the other one][other], see [the source][src].`);
    await v.emit('ai-chunk', `${uses.join('\n\n')}\n\n`);
    const turn = v.page.locator('[data-streamed]');
    await turn.getByText('Point 399 is in').waitFor({ timeout: 30_000 });
    // Every paragraph drawn, marked so that a new element would show.
    const marked = await turn.evaluate((el) => {
      for (const p of el.querySelectorAll('p')) (p as unknown as { kept: boolean }).kept = true;
      return el.querySelectorAll('p').length;
    });
    expect(marked).toBeGreaterThanOrEqual(400);
    await v.emit('ai-chunk', '[src]: https://example.com/a?b=1&c=2 "The source"\n\nDone.');
    await turn.getByText('Done.').waitFor({ timeout: 30_000 });
    const links = await turn.evaluate((el) => ({
      kept: [...el.querySelectorAll('p')].filter((p) => (p as unknown as { kept?: boolean }).kept).length,
      sources: [...el.querySelectorAll('a')].filter((a) => a.textContent === 'the source').map((a) => `${a.getAttribute('href')} ${a.title}`),
      others: [...el.querySelectorAll('a')].filter((a) => a.textContent === 'the other one').map((a) => a.getAttribute('href')),
    }));
    // All but the blocks of the part that was still growing (about 4 KB).
    expect(links.kept).toBeGreaterThanOrEqual(marked - 40);
    expect(links.sources).toHaveLength(800);
    expect(new Set(links.sources)).toEqual(new Set(['https://example.com/a?b=1&c=2 https://example.com/a?b=1&c=2']));
    // A label not defined yet still has no address.
    expect(new Set(links.others)).toEqual(new Set([null]));
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const shown = await v.page.locator('[class*="assistantTurn"]').last().evaluate((el) => el.textContent!.replace(/\s+/g, ''));
    expect(shown).toBe(textOf(markdownHtml(`${uses.join('\n\n')}\n\n[src]: https://example.com/a?b=1&c=2 "The source"\n\nDone.`)));
  });

  // A label used all through a long answer and defined at its end: the links
  // in view get their address with the step that draws the definition, the
  // rest nearest first, a bounded number a task, so no one task holds them all.
  it('sets the links a late definition fills in at most a thousand a task, those in view at once', async () => {
    const v = await overlay();
    await ask(v, 'Sources?');
    const uses = Array.from({ length: 1500 }, (_, i) => `Point ${i} is in [the source][src], see [the source][src].`);
    await v.emit('ai-chunk', `${uses.join('\n\n')}\n\n`);
    const turn = v.page.locator('[data-streamed]');
    await turn.getByText('Point 1499 is in').waitFor({ timeout: 30_000 });
    const marked = await turn.evaluate((el) => {
      for (const p of el.querySelectorAll('p')) (p as unknown as { kept: boolean }).kept = true;
      // Each task's link addresses set, counted where the task ends.
      const w = window as unknown as { __tasks: number[] };
      w.__tasks = [];
      new MutationObserver((records) => w.__tasks.push(records.length)).observe(el, { subtree: true, attributeFilter: ['href'] });
      return el.querySelectorAll('p').length;
    });
    await v.emit('ai-chunk', '[src]: https://example.com/a\n\nDone.');
    await turn.getByText('Done.').waitFor({ timeout: 30_000 });
    // With the step that drew it, every link in the view has its address.
    const unsetInView = await turn.evaluate((el) => {
      const area = el.parentElement!.getBoundingClientRect();
      return [...el.querySelectorAll('a')].filter((a) => {
        const box = a.getBoundingClientRect();
        return box.bottom > area.top && box.top < area.bottom && !a.hasAttribute('href');
      }).length;
    });
    expect(unsetInView).toBe(0);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    await v.page.waitForFunction(() => [...document.querySelectorAll('a')].every((a) => a.hasAttribute('href')), null, { timeout: 30_000 });
    const result = await v.page.locator('[class*="assistantTurn"]').last().evaluate((el) => ({
      kept: [...el.querySelectorAll('p')].filter((p) => (p as unknown as { kept?: boolean }).kept).length,
      links: [...el.querySelectorAll('a')].map((a) => `${a.getAttribute('href')} ${a.title}`),
      tasks: (window as unknown as { __tasks: number[] }).__tasks,
    }));
    expect(result.kept).toBeGreaterThanOrEqual(marked - 80);
    expect(result.links).toHaveLength(3000);
    expect(new Set(result.links)).toEqual(new Set(['https://example.com/a https://example.com/a']));
    expect(Math.max(...result.tasks)).toBeLessThanOrEqual(1000);
    expect(result.tasks.length).toBeGreaterThanOrEqual(3);
  });

  // One block that is not cut into pieces (a quotation of many paragraphs)
  // holding thousands of uses of a label defined after it, scrolled out of
  // view: its links too are set at most a thousand a task.
  it('sets the links of one long block out of view at most a thousand a task', async () => {
    const v = await overlay();
    await ask(v, 'Sources?');
    const quote = Array.from({ length: 2500 }, (_, i) => `> line ${i} in [the source][src]\n>\n`).join('');
    const filler = Array.from({ length: 80 }, (_, i) => `Filler paragraph ${i} with some words.`).join('\n\n');
    const answer = `${quote}\n\n${filler}\n\n`;
    for (let at = 0; at < answer.length; at += 4096) {
      await v.emit('ai-chunk', answer.slice(at, at + 4096));
      await new Promise((ok) => setTimeout(ok, 10));
    }
    const turn = v.page.locator('[data-streamed]');
    await turn.getByText('Filler paragraph 79').waitFor({ timeout: 30_000 });
    await turn.evaluate((el) => {
      const w = window as unknown as { __tasks: number[] };
      w.__tasks = [];
      new MutationObserver((records) => w.__tasks.push(records.length)).observe(el, { subtree: true, attributeFilter: ['href'] });
    });
    await v.emit('ai-chunk', '[src]: https://example.com/a\n\nDone.');
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    await v.page.waitForFunction(() => [...document.querySelectorAll('a')].every((a) => a.hasAttribute('href')), null, { timeout: 30_000 });
    const result = await v.page.locator('[class*="assistantTurn"]').last().evaluate((el) => ({
      links: [...el.querySelectorAll('a')].map((a) => `${a.getAttribute('href')} ${a.title}`),
      tasks: (window as unknown as { __tasks: number[] }).__tasks,
    }));
    expect(result.links).toHaveLength(2500);
    expect(new Set(result.links)).toEqual(new Set(['https://example.com/a https://example.com/a']));
    expect(Math.max(...result.tasks)).toBeLessThanOrEqual(1000);
  });

  // A long block drawn in pieces, some of whose lines (one in its first
  // piece) use a label defined after it: only the pieces that hold those
  // lines are drawn again, in their places, an ordered list's numbered on as
  // before.
  it.each([
    ['list', (i: number, use: string) => `${i + 1}. step ${i + 1} of the plan${use}`],
    ['quoted list', (i: number, use: string) => `> ${i + 1}. step ${i + 1} of the plan${use}`],
    ['table', (i: number, use: string) => `| ${i + 1} | step of the plan${use} |`],
  ])('draws again only the pieces of a long %s that a later definition changes', async (shape, line) => {
    const v = await overlay();
    await ask(v, 'Sources?');
    const lines = Array.from({ length: 1200 }, (_, i) => line(i, i === 5 || (i % 100 === 0 && i >= 900) ? ', see [the source][src] and [src]' : ''));
    const block = `${shape === 'table' ? '| n | step |\n|---|---|\n' : ''}${lines.join('\n')}`;
    const answer = `Intro.\n\n${block}\n\nBetween.\n\n[src]: https://example.com/a\n\nDone.`;
    const cut = answer.indexOf('[src]:');
    for (let at = 0; at < cut; at += 4096) {
      await v.emit('ai-chunk', answer.slice(at, Math.min(cut, at + 4096)));
      await new Promise((ok) => setTimeout(ok, 10));
    }
    const turn = v.page.locator('[data-streamed]');
    // The block is finished, all its pieces drawn.
    await turn.getByText('Between.').waitFor({ timeout: 30_000 });
    // Every element drawn, marked so that one drawn again would show.
    const marked = await turn.evaluate((el) => {
      for (const e of el.querySelectorAll('*')) (e as unknown as { kept: boolean }).kept = true;
      return el.querySelectorAll('*').length;
    });
    await v.emit('ai-chunk', answer.slice(cut));
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const result = await v.page.locator('[class*="assistantTurn"]').last().evaluate((el) => {
      const lists = [...el.querySelectorAll('ol')];
      return {
        kept: [...el.querySelectorAll('*')].filter((e) => (e as unknown as { kept?: boolean }).kept).length,
        links: [...el.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        numbers: lists.flatMap((ol) => [...ol.children].map((li, i) => [ol.start + i, Number(li.textContent!.split(' ')[1])])),
        text: el.textContent!.replace(/\s+/g, ''),
      };
    });
    expect(result.links).toEqual(Array(8).fill('https://example.com/a'));
    // The first piece and three more, of about 4 KB each, drawn again.
    expect(result.kept).toBeGreaterThanOrEqual(marked * 0.5);
    if (shape.endsWith('list')) expect(result.numbers).toEqual(Array.from({ length: 1200 }, (_, i) => [i + 1, i + 1]));
    expect(result.text).toBe(textOf(markdownHtml(answer)));
  });

  // An answer opened from the history is drawn once, whole, in the same boxes.
  it.each([
    'one long paragraph',
    'one long list',
    'one long table',
    'one long quotation',
    'long lines',
    'a tight item of long inline text before a nested list',
    'a table header of four cells of 8 KB each',
    'plain, then marked paragraphs, then a heading of 8 KB',
  ])(
    'draws %s opened from the history in boxes of a few KB each',
    async (shape) => {
      const v = await overlay();
      const answer = nested[shape] ?? benchShapes.answer(shape, 96 * 1024);
      await v.setReply('get_history', {
        result: [{ id: '1', timestamp: '2026-03-01T09:05:00Z', content_type: 'text', context_preview: '', query: 'Go on', response: answer, tool_calls: [] }],
      });
      await v.page.keyboard.press('Control+h');
      await v.page.getByRole('listbox').getByText('Go on').waitFor({ timeout: 15_000 });
      await v.page.keyboard.press('Enter');
      await v.page.waitForFunction(
        (end) => [...document.querySelectorAll('[class*="assistantTurn"]')].at(-1)?.textContent?.includes(end) ?? false,
        nested[shape] ? 'After.' : 'end-of-answer-5f3c',
        { timeout: 30_000 },
      );
      const turn = v.page.locator('[class*="assistantTurn"]').last();
      const opened = await boxedText(turn);
      expect(opened.outside).toBe(0);
      expect(opened.most).toBeLessThanOrEqual(12 * 1024);
      expect(opened.split).toBe(0);
      expect(await turn.evaluate((el) => el.textContent!.replace(/\s+/g, ''))).toBe(textOf(markdownHtml(answer)));
    },
  );

  // Answers whose stream is cut at a given place: the text shown is still the
  // whole answer's rendering, in boxes of a few KB.
  const paragraphLines = Array.from({ length: 300 }, (_, i) => `Line ${i} of the paragraph.`).join('\n');
  const chunked: Record<string, string[]> = {
    'a table right after a long paragraph, cut after its delimiter row': [`${paragraphLines}\nname | value\n---|---\n`, '| a | 1 |\n| b | 2 |\n\nAfter.'],
    'a table right after a long paragraph, cut inside its first row': [`${paragraphLines}\nname | value\n:--|--:\n| a`, ' | 1 |\n| b | 2 |\n\nAfter.'],
    'a table right after a long paragraph, cut inside its header': [`${paragraphLines}\nname `, '| value\n---|---\n| a | 1 |\n\nAfter.'],
    'a table in a quotation right after a long quoted paragraph, cut after its delimiter row': [
      `> ${paragraphLines.split('\n').join('\n> ')}\n> name | value\n> ---|---\n`,
      '> | a | 1 |\n> | b | 2 |\n\nAfter.',
    ],
    'a short code block with CRLF line ends, cut between carriage returns and line feeds': ['```\r', '\nconst x = 1;\r', '\n```\r', '\n\r\nAfter *it*.'],
    'a line with a mark of 8 KB, then plain text on it': [`a *b* ${'word '.repeat(1590)}`, 'more '.repeat(3000)],
    'a heading of 8 KB and a line, then plain text on it': [`# ${'heading words '.repeat(578)}\nWord`, ' more'.repeat(3000)],
    'a definition whose title goes on after a line break, cut inside the title': [
      "See [the docs][foo].\n\n[foo]: https://example.com/docs\n'The docs\npage",
      " here'\n\nAfter.",
    ],
  };
  it.each(Object.keys(chunked))('draws %s as the whole answer renders it', async (shape) => {
    const v = await overlay();
    await ask(v, 'Go on');
    const turn = v.page.locator('[class*="assistantTurn"]').last();
    const seen = [];
    for (const chunk of chunked[shape]) {
      await v.emit('ai-chunk', chunk);
      seen.push(await boxedText(turn));
    }
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    seen.push(await boxedText(turn));
    const shown = await turn.evaluate((el) => el.textContent!.replace(/\s+/g, ''));
    expect(shown).toBe(textOf(markdownHtml(chunked[shape].join(''))));
    for (const { outside, most, split } of seen) {
      expect(outside).toBe(0);
      expect(most).toBeLessThanOrEqual(12 * 1024);
      expect(split).toBe(0);
    }
  });

  // A loose list's line still arriving shows as text after it, and not once
  // the line is whole: the box of that text stays (empty) meanwhile, as
  // WebKit lays out all of the list again whenever a box after it comes or
  // goes. The answer's last block still ends without a margin below.
  it('keeps the box of the text after a growing loose list while that text comes and goes', async () => {
    const v = await overlay();
    await ask(v, 'List them');
    await v.page.evaluate(() => {
      const w = window as unknown as { __afterGone: number };
      w.__afterGone = 0;
      new MutationObserver((records) => {
        for (const r of records) {
          for (const node of r.removedNodes) if (node instanceof HTMLElement && node.className.includes('after')) w.__afterGone += 1;
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const turn = v.page.locator('[data-streamed]');
    for (let i = 0; i < 300; i += 30) {
      const items = Array.from({ length: 30 }, (_, k) => `- item ${i + k} with **bold** text and \`code\` in it\n\n`).join('');
      // Whole lines, then a line still arriving.
      await v.emit('ai-chunk', `${items}- item`);
      await turn.getByText(`item ${i + 29} with`).waitFor({ timeout: 30_000 });
      await v.emit('ai-chunk', ` ${i + 30}x\n\n`);
      await turn.getByText(`item ${i + 30}x`).waitFor({ timeout: 30_000 });
    }
    expect(await v.page.evaluate(() => (window as unknown as { __afterGone: number }).__afterGone)).toBe(0);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const part = v.page.locator('[class*="assistantTurn"]').last().locator('[class*="module_part_"]').last();
    expect(await part.evaluate((el) => getComputedStyle(el.lastElementChild!).marginBottom)).toBe('0px');
  });

  // While it streams a long quotation is kept in pieces inside its one
  // blockquote element: a list's pieces as a column of lists in boxes, a
  // paragraph's lines in boxes, each laid out only near the view. Its lines
  // must sit where the finished answer's quotation puts them (a quotation this
  // long goes into one element when finished). The text of a list's only item
  // is kept so inside its list.
  it.each([
    ['quotation of a list', 'blockquote', '', (i: number) => `> ${i + 3}. step ${i + 3} of the plan, in plain words`],
    ['quotation of a paragraph', 'blockquote', '', (i: number) => `> line ${i + 3} of the quotation, in plain words`],
    ["list item's text", 'ul', '- The item:\n', (i: number) => `  line ${i + 3} of the item, in plain words`],
  ])('draws a long %s in pieces inside its element, in the same places streaming and finished', async (_shape, element, first, line) => {
    const v = await overlay();
    await ask(v, 'Quote them');
    const answer = `Intro.\n\n${first}${Array.from({ length: 220 }, (_, i) => line(i)).join('\n')}\n\nAfter it.`;
    const size = Math.ceil(answer.length / 40);
    for (let at = 0; at < answer.length; at += size) {
      await v.emit('ai-chunk', answer.slice(at, at + size));
      await new Promise((ok) => setTimeout(ok, 40));
    }
    await v.page.locator('[data-streamed]').getByText('After it.').waitFor({ timeout: 30_000 });
    // Where the lines sit once laid out: a box far from the view is as tall
    // as its text is guessed to be until then.
    await v.page.addStyleTag({ content: '* { content-visibility: visible !important; }' });
    const layout = () =>
      v.page.locator('[class*="assistantTurn"]').last().evaluate((turn, element) => {
        const top = turn.getBoundingClientRect().top;
        const quotes = [...turn.querySelectorAll(element)];
        const boxes = quotes[0]?.querySelectorAll('[class*="piece"], [class*="lines"]').length ?? 0;
        const numbers = [...turn.querySelectorAll('ol')].flatMap((ol) => [...ol.children].map((li, i) => [ol.start + i, li.textContent!.split(' ')[1]]));
        const tops = [...turn.querySelectorAll('li, p')].map((el) => Math.round(el.getBoundingClientRect().top - top));
        const height = Math.round(quotes[0]?.getBoundingClientRect().height ?? 0);
        return { quotes: quotes.length, boxes, numbers, tops, height, text: quotes[0]?.textContent?.replace(/\s+/g, '') ?? '' };
      }, element);
    const drawn = await layout();
    expect(drawn.quotes).toBe(1);
    expect(drawn.boxes).toBeGreaterThan(1);
    for (const [n, text] of drawn.numbers) expect(String(n)).toBe(text);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    const finished = await layout();
    expect(finished.quotes).toBe(1);
    expect(finished.boxes).toBe(0);
    expect(finished.text).toBe(drawn.text);
    expect(finished.numbers).toEqual(drawn.numbers);
    expect(finished.tops).toEqual(drawn.tops);
    expect(finished.height).toBe(drawn.height);
  });

  // The rows of a long table are laid out only once they come near the view,
  // which changes the answer's height after it was scrolled to its end: the
  // finished answer must still end in view (here it is finished before all of
  // it is drawn), and rows scrolled to must be drawn.
  it('keeps the end of a long table in view when finished and draws the rows scrolled to', async () => {
    const v = await overlay();
    await ask(v, 'Tabulate them');
    const rows = Array.from({ length: 3000 }, (_, i) => `| ${i} | row ${i} with **bold** text | \`code\` and more words |`);
    const answer = `| n | what | more |\n|---|---|---|\n${rows.join('\n')}\n\nThe end-of-answer mark.`;
    const size = Math.ceil(answer.length / 40);
    for (let at = 0; at < answer.length; at += size) await v.emit('ai-chunk', answer.slice(at, at + size));
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 60_000 });
    const area = v.page.locator('[class*="responseArea"]');
    await v.page.getByText('The end-of-answer mark.').waitFor({ timeout: 60_000 });
    const frames = () =>
      v.page.evaluate(
        () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))),
      );
    await frames();
    const end = await area.evaluate((el) => {
      const view = el.getBoundingClientRect();
      const button = el.querySelector('button')!.getBoundingClientRect();
      return { below: Math.round(el.scrollHeight - el.scrollTop - el.clientHeight), shown: button.top >= view.top && button.bottom <= view.bottom };
    });
    expect(end).toEqual({ below: 0, shown: true });
    for (const share of [0.2, 0.5, 0.8]) {
      await area.evaluate((el, at) => (el.scrollTop = at * el.scrollHeight), share);
      await frames();
      const seen = await area.evaluate((el) => {
        const view = el.getBoundingClientRect();
        const row = document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2)?.closest('tr');
        return { text: row?.textContent?.replace(/\s+/g, ' ').trim() ?? '', height: row?.getBoundingClientRect().height ?? 0 };
      });
      expect(seen.text, `at ${share} of the answer`).toMatch(/^(\d+) row \1 with bold text code and more words$/);
      expect(seen.height).toBeGreaterThan(10);
    }
    expect(await v.page.locator('[data-streamed], [class*="assistantTurn"]').last().locator('tbody tr').count()).toBe(3000);
  });

  // An answer's parts go into boxes that are laid out only near the view. A
  // box keeps its blocks' margins inside; the blocks must still sit where one
  // flow of them puts them: a heading that starts a box, after a code block
  // or at the top of a later answer, as well.
  it('draws an answer in boxes of parts where one flow of its blocks would put them', async () => {
    const v = await overlay();
    const stream = async (answer: string) => {
      const size = Math.ceil(answer.length / 30);
      for (let at = 0; at < answer.length; at += size) await v.emit('ai-chunk', answer.slice(at, at + size));
      await v.emit('ai-done', null);
      await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 30_000 });
    };
    const section = (k: number) =>
      [`## Part ${k}`, '', `This part explains item ${k}.`, '', '- one', '- two', '', '| a | b |', '|---|---|', `| ${k} | x |`, '', '```py', `total += ${k}`, '```', ''].join('\n');
    await ask(v, 'Explain the parts');
    // Headings and paragraphs with no empty line between them, after a
    // definition (whose title might yet run on over them): one rendering of
    // many blocks.
    const unbroken = `[run]: https://example.com/run\n${Array.from({ length: 160 }, (_, k) => `## Heading ${k} of the run\nLine ${k} under it, a paragraph of its own words.`).join('\n')}`;
    await stream(`${Array.from({ length: 24 }, (_, k) => section(k)).join('\n')}\n${unbroken}\n\n${section(24)}\n---\n\n## The end\n\nDone.`);
    await ask(v, 'And then?');
    await stream('## Next\n\nMore to say.');
    const area = v.page.locator('[class*="responseArea"]');
    // Every box laid out once, so that each has its own height.
    await area.evaluate(async (el) => {
      for (let top = 0; top < el.scrollHeight; top += el.clientHeight / 2) {
        el.scrollTop = top;
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      }
    });
    const places = () =>
      area.evaluate((el) => {
        const top = el.getBoundingClientRect().top - el.scrollTop;
        const blocks = el.querySelectorAll('[class*="parts"] :is(h1, h2, h3, p, ul, table, pre, hr)');
        return [...blocks].map((b) => `${b.tagName} ${Math.round(b.getBoundingClientRect().top - top)}`);
      });
    const boxed = await places();
    const boxes = await v.page.locator('[class*="parts"] > [class*="group"]').count();
    expect(boxes).toBeGreaterThan(2);
    expect(await v.page.locator('[data-after="block"]').count()).toBeGreaterThan(0);
    expect(await v.page.locator('[class*="module_blocks_"]').count()).toBeGreaterThan(1);
    // One flow: no boxes, and every heading with the margin headings have.
    await v.page.evaluate(() => {
      const heading = document.querySelector('[class*="group"] > [class*="part"] > :not(:first-child):is(h2)')!;
      const style = document.createElement('style');
      style.textContent =
        `[class*="parts"] > [class*="group"], [class*="module_blocks_"] { content-visibility: visible !important; contain: none !important; } ` +
        `[class*="parts"] :is(h1, h2, h3) { margin-top: ${getComputedStyle(heading).marginTop} !important; }`;
      document.head.append(style);
    });
    expect(await places()).toEqual(boxed);
  });

  // A loose list, a quotation of many paragraphs and nested lists grow as
  // one block each that the page cannot cut into pieces while it streams (a
  // loose list only until it is known to be loose). Each update waits to be
  // shown, so each is a render step of its own: the block's element is drawn
  // again only as it grows by a fixed fraction (a number of times that grows
  // with the logarithm of its length), the text since then shown after it,
  // and the end of the answer stays in view after every step.
  it.each([
    ['loose list', (i: number) => `- item ${i} with **bold** text and \`code\`\n\n`, 'li', 'UL', 1],
    // A paragraph of ten lines each.
    ['quotation', (i: number) => `> line ${i} of the quotation with **bold** text\n${i % 10 === 9 ? '>\n' : ''}`, 'p', 'BLOCKQUOTE', 10],
    ['nested list', (i: number) => `${i % 3 === 0 ? '' : '    '}- item ${i} with **bold** text\n`, 'li', 'UL', 1],
  ])('draws a growing %s again only as it grows by a fraction, its end in view', async (_shape, line, unit, tag, linesEach) => {
    const v = await overlay();
    await ask(v, 'List them');
    // Counts every element of the block's kind (or column of them) added to
    // the answer at its top: each is a drawing of the whole block.
    await v.page.evaluate((tag) => {
      const w = window as unknown as { __drawn: number };
      w.__drawn = 0;
      new MutationObserver((records) => {
        for (const r of records) {
          for (const node of r.addedNodes) {
            if (!(node instanceof HTMLElement) || !node.parentElement?.className.includes('part')) continue;
            if (node.tagName === tag || node.className.includes('column')) w.__drawn += 1;
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    }, tag);
    const count = 2400;
    const lines = Array.from({ length: count }, (_, i) => line(i));
    const text = lines.join('');
    const chunks = 160;
    const per = Math.ceil(count / chunks);
    const area = v.page.locator('[class*="responseArea"]');
    const endInView = () => area.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
    for (let c = 0; c < chunks; c += 1) {
      await v.emit('ai-chunk', lines.slice(c * per, (c + 1) * per).join(''));
      const last = `item ${Math.min(count, (c + 1) * per) - 1} `;
      const lastLine = `line ${Math.min(count, (c + 1) * per) - 1} `;
      await v.page.waitForFunction(
        ([a, b]) => {
          const turn = document.querySelector('[data-streamed]');
          const all = turn?.lastElementChild?.previousElementSibling ?? turn?.firstElementChild;
          const tail = all?.lastElementChild?.textContent ?? '';
          return tail.includes(a) || tail.includes(b);
        },
        [last, lastLine],
        { timeout: 30_000, polling: 50 },
      );
      expect(await endInView(), `after chunk ${c}`).toBe(true);
    }
    const drawn = await v.page.evaluate(() => (window as unknown as { __drawn: number }).__drawn);
    // Rendered again as it grows by half from 4 KB: about log(text / 4 KB) / log(1.5) times.
    const bound = Math.ceil(Math.log(text.length / 4096) / Math.log(1.5)) + 6;
    expect(drawn, `${text.length} characters`).toBeLessThanOrEqual(bound);
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 60_000 });
    // The finished answer is the whole text's rendering: every item or line there.
    const answer = v.page.locator('[class*="assistantTurn"]').last();
    const units = await answer.evaluate((el, unit) => el.querySelectorAll(unit).length, unit);
    expect(units).toBe(count / linesEach);
    // No text is left shown after the block (its box may stay, empty).
    expect(await answer.evaluate((el) => [...el.querySelectorAll('[class*="after"]')].filter((box) => box.textContent !== '').length)).toBe(0);
    expect(await answer.evaluate((el, n) => el.textContent?.includes(`${n - 1} `), count)).toBe(true);
  }, 240_000);

  // "ai-done" may come while the drawing lags far behind the stream: the
  // finished answer is then drawn at once, in one change of the page, not
  // caught up step by step (each step a change of its own).
  it('draws the finished answer in one change when "ai-done" comes while the drawing lags behind', async () => {
    const v = await overlay();
    await ask(v, 'Explain it');
    const text = Array.from({ length: 6000 }, (_, i) => (i % 10 === 0 ? `## Part ${i}` : `Point ${i} with **bold** and \`code\`.`)).join('\n\n');
    await v.page.evaluate(() => {
      const w = window as unknown as { __changes: number; __counting: boolean };
      w.__changes = 0;
      w.__counting = false;
      new MutationObserver(() => {
        if (w.__counting) w.__changes += 1;
      }).observe(document.querySelector('[class*="responseArea"]')!, { childList: true, subtree: true, characterData: true });
    });
    // All of it at once, then "ai-done" in the same task: nothing of it is drawn yet.
    await v.page.evaluate((text) => {
      const w = window as unknown as { __mock: { emit(n: string, p: unknown): void }; __counting: boolean };
      for (let at = 0; at < text.length; at += 4096) w.__mock.emit('ai-chunk', text.slice(at, at + 4096));
      w.__counting = true;
      w.__mock.emit('ai-done', null);
    }, text);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 60_000 });
    const answer = v.page.locator('[class*="assistantTurn"]').last();
    await expect.poll(() => answer.evaluate((el) => el.querySelectorAll('h2').length), { timeout: 60_000 }).toBe(600);
    expect(await answer.evaluate((el) => el.querySelectorAll('p').length)).toBe(5400);
    // The action row and the finished answer: a change or two, not one a step.
    expect(await v.page.evaluate(() => (window as unknown as { __changes: number }).__changes)).toBeLessThanOrEqual(3);
  }, 120_000);

  it('adds finished paragraphs after the ones shown, each once, and keeps the ones shown', async () => {
    const v = await overlay();
    await ask(v, 'Explain it');
    const streamed = v.page.locator('[data-streamed]');
    const paragraphs = Array.from({ length: 6 }, (_, i) => `Paragraph ${i} with **bold** and \`code\`.`);
    // A paragraph is finished once the next one starts after an empty line:
    // the first is among the finished ones from the second on. Each piece is
    // waited for, so that every one arrives in an update of its own.
    for (const [i, p] of paragraphs.entries()) {
      await v.emit('ai-chunk', `${i === 0 ? '' : '\n\n'}${p.slice(0, 12)}`);
      await streamed.getByText(p.slice(0, 12)).waitFor({ timeout: 15_000 });
      await v.emit('ai-chunk', p.slice(12));
      await streamed.locator('p', { hasText: `Paragraph ${i} with bold and code.` }).waitFor({ timeout: 15_000 });
      if (i === 2) await streamed.locator('p').first().evaluate((el) => ((el as unknown as { kept: boolean }).kept = true));
    }
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 15_000 });
    const answer = v.page.locator('[class*="markdown"]').last();
    expect(await answer.locator('p').allInnerTexts()).toEqual(paragraphs.map((p) => p.replace(/\*\*|`/g, '')));
    expect(await answer.locator('strong').count()).toBe(paragraphs.length);
    expect(await answer.locator('p').first().evaluate((el) => (el as unknown as { kept?: boolean }).kept)).toBe(true);
  });

  it('lengthens the growing paragraph with plain text and draws it again for text that changes it', async () => {
    const v = await overlay();
    await ask(v, 'Explain it');
    const streamed = v.page.locator('[data-streamed]');
    const last = () => streamed.locator('p').last();
    const html = async () => (await streamed.locator('[class*="part"]').last().innerHTML()).replace(/>\s+</g, '><').trim();
    // Each piece is waited for, so that every one arrives in an update of its own.
    const steps: [string, string][] = [
      ['The <b>file</b> is read', '<p>The &lt;b&gt;file&lt;/b&gt; is read</p>'],
      [' once, in order', '<p>The &lt;b&gt;file&lt;/b&gt; is read once, in order</p>'],
      [' and **kept', '<p>The &lt;b&gt;file&lt;/b&gt; is read once, in order and **kept</p>'],
      ['** with `', '<p>The &lt;b&gt;file&lt;/b&gt; is read once, in order and <strong>kept</strong> with `</p>'],
      ['trim` then', '<p>The &lt;b&gt;file&lt;/b&gt; is read once, in order and <strong>kept</strong> with <code>trim</code> then</p>'],
      ['\n- one', '<p>The &lt;b&gt;file&lt;/b&gt; is read once, in order and <strong>kept</strong> with <code>trim</code> then</p><ul><li>one</li></ul>'],
    ];
    for (const [i, [piece, shown]] of steps.entries()) {
      await v.emit('ai-chunk', piece);
      await expect.poll(html, { timeout: 15_000 }).toBe(shown);
      // Plain text is added to the paragraph shown, which is not drawn again.
      if (i === 0) await last().evaluate((el) => ((el as unknown as { kept: boolean }).kept = true));
      if (i === 1) expect(await last().evaluate((el) => (el as unknown as { kept?: boolean }).kept)).toBe(true);
    }
    await v.emit('ai-done', null);
    await v.page.getByRole('button', { name: 'Insert' }).waitFor({ timeout: 15_000 });
    const answer = v.page.locator('[class*="markdown"]').last();
    expect(await answer.locator('p').allInnerTexts()).toEqual(['The <b>file</b> is read once, in order and kept with trim then']);
    expect(await answer.locator('li').allInnerTexts()).toEqual(['one']);
  });

  it('inserts nothing for an answer with an empty draft block', async () => {
    const v = await overlay();
    await ask(v, 'Draft a reply');
    await v.emit('ai-chunk', 'Here is the reply:\n\n```draft\n```\n');
    await v.emit('ai-done', null);
    const insert = v.page.getByRole('button', { name: 'Insert' });
    await insert.waitFor({ timeout: 15_000 });
    await insert.click();
    // The click's handler runs within the click: a paste would be recorded by now.
    const commands = await v.commands();
    expect(commands).not.toContain('insert_text');
    expect(commands).not.toContain('hide_overlay');
    expect(await insert.innerText()).toBe('Insert');
  });

  it.each([
    ['Escape', (v: OpenedView) => v.page.keyboard.press('Escape')],
    ['a new shake', (v: OpenedView) => v.emit('shake-detected', null)],
  ])('drops a dictation on %s: the microphone stops, nothing is transcribed', async (_name, interrupt) => {
    const v = await overlay();
    await v.setReply('transcribe_audio', { result: '' });
    // Keep every microphone track the page opens and count finished recorders.
    await v.page.evaluate(() => {
      const w = window as unknown as { __tracks: MediaStreamTrack[]; __stops: number };
      w.__tracks = [];
      w.__stops = 0;
      const devices = navigator.mediaDevices;
      const open = devices.getUserMedia.bind(devices);
      devices.getUserMedia = async (constraints) => {
        const stream = await open(constraints);
        w.__tracks.push(...stream.getTracks());
        return stream;
      };
      const Base = window.MediaRecorder;
      window.MediaRecorder = class extends Base {
        constructor(stream: MediaStream, options?: MediaRecorderOptions) {
          super(stream, options);
          this.addEventListener('stop', () => (w.__stops += 1));
        }
      };
    });
    const states = () =>
      v.page.evaluate(() => (window as unknown as { __tracks: MediaStreamTrack[] }).__tracks.map((t) => t.readyState));
    const stops = (n: number) =>
      v.page.waitForFunction((k) => (window as unknown as { __stops: number }).__stops >= k, n, { timeout: 15_000 });

    await v.page.getByRole('button', { name: 'Start voice input' }).click();
    await v.page.getByRole('button', { name: 'Stop recording' }).waitFor({ timeout: 15_000 });
    expect(await states()).toEqual(['live']);
    await interrupt(v);
    await v.page.waitForFunction(
      () => (window as unknown as { __tracks: MediaStreamTrack[] }).__tracks.every((t) => t.readyState === 'ended'),
      null,
      { timeout: 15_000 },
    );
    expect(await states()).toEqual(['ended']);
    await stops(1);

    // The next shake starts idle; a dictation there is the only one transcribed.
    await v.emit('shake-detected', null);
    await v.emit('context-ready', { ...context, quick_actions: [] });
    const mic = v.page.getByRole('button', { name: 'Start voice input' });
    await mic.waitFor({ timeout: 15_000 });
    expect(await mic.isEnabled()).toBe(true);
    expect(await v.page.getByRole('button', { name: 'Stop recording' }).count()).toBe(0);
    await mic.click();
    await v.page.getByRole('button', { name: 'Stop recording' }).click();
    await waitForCommand(v, 'transcribe_audio');
    await stops(2);
    await mic.waitFor({ timeout: 15_000 });
    expect((await v.commands()).filter((c) => c === 'transcribe_audio')).toHaveLength(1);
    expect(await states()).toEqual(['ended', 'ended']);
  });

  it('lists stored conversations in the history panel', async () => {
    // The page's clock stands still, so the input bar's delayed focus comes
    // only after the panel has opened and taken the focus: the order a busy
    // machine can produce.
    const v = await overlay({}, true);
    await v.setReply('get_history', {
      result: [
        { id: '1', timestamp: '2026-03-01T09:05:00Z', content_type: 'code', context_preview: 'fn main() {}', query: 'What does this function do?', response: 'It prints **hello**.', tool_calls: [] },
        { id: '2', timestamp: '2026-02-27T16:40:00Z', content_type: 'url', context_preview: '', query: 'Summarize this page', response: 'A page about kites.', tool_calls: [{}, {}] },
      ],
    });
    await v.page.keyboard.press('Control+h');
    await v.page.getByText('Session History').waitFor({ timeout: 15_000 });
    await v.page.getByText('Summarize this page').waitFor({ timeout: 15_000 });
    await v.page.clock.runFor(1000);
    expect(await v.page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('listbox');
    expect(await v.page.getByText(/2 tools/).count()).toBe(1);
    await v.shot('overlay-history');
    await v.page.keyboard.press('ArrowDown');
    await v.page.keyboard.press('ArrowUp');
    await v.page.keyboard.press('Enter');
    await v.page.getByText('It prints').waitFor({ timeout: 15_000 });
    expect(await v.page.getByText('Session History').count()).toBe(0);
    expect(await v.commands()).not.toContain('hide_overlay');

    // The title bar moves the window, its chips included; its buttons stay buttons.
    await v.page.getByRole('button', { name: 'Close' }).click();
    await waitForCommand(v, 'hide_overlay');
    expect(await v.commands()).not.toContain('window.start_dragging');
    const chip = await v.page.getByText('Nimbrel', { exact: true }).boundingBox();
    await v.page.mouse.move(chip!.x + chip!.width / 2, chip!.y + chip!.height / 2);
    await v.page.mouse.down();
    await v.page.mouse.up();
    await waitForCommand(v, 'window.start_dragging');
  });
});
