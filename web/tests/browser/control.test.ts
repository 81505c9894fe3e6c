import { describe, expect, it } from 'vitest';
import { waitForCommand, type OpenedView, type Reply, viewSession } from './harness';

const keys = { play: 'Ctrl+Alt+Space', stop: 'Ctrl+Alt+Q', allow: 'Ctrl+Alt+Y', deny: 'Ctrl+Alt+N' };
const base = {
  phase: 'running',
  epoch: 1,
  countdown: 3,
  caption: 'Clicking the Save button',
  note: '',
  actions: 2,
  limit: 40,
  question: null,
  auto: false,
  instruction: 'Rename the screenshots on the desktop',
  agent: 'Nimbrel',
  keys,
  origin: { x: 900, y: 80, width: 440, height: 152 },
};
const state = (over: object) => ({ ...base, ...over });

const session = viewSession();
let view: OpenedView | null = null;

async function bar(initial: object | null, replies: Record<string, Reply> = {}) {
  view = await session.open({
    label: 'controlbar',
    viewport: { width: 580, height: 300 },
    replies: { control_state: { result: initial }, ...replies },
  });
  return view;
}

async function hud(initial: object | null, reducedMotion: 'reduce' | 'no-preference' = 'reduce') {
  view = await session.open({
    label: 'hud',
    viewport: { width: 1280, height: 720 },
    reducedMotion,
    replies: { control_state: { result: initial } },
  });
  return view;
}

const button = (v: OpenedView, name: string | RegExp) => v.page.getByRole('button', { name, exact: typeof name === 'string' });
const title = (v: OpenedView) => v.page.locator('.cb-title').innerText();
const args = async (v: OpenedView, cmd: string) => (await v.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const waitTitle = (v: OpenedView, text: string) =>
  v.page.waitForFunction((t) => document.querySelector('.cb-title')?.textContent === t, text, { timeout: 15_000 });

describe('control bar', () => {
  it('draws nothing until a status is known, then asks before it starts', async () => {
    const v = await bar(null);
    await waitForCommand(v, 'control_state');
    expect(await v.page.locator('#root').innerHTML()).toBe('<div data-view="controlbar"></div>');
    await v.emit('control-state', state({ phase: 'countdown' }));
    await waitTitle(v, 'Let Nimbrel take over?');
    expect(await v.page.locator('.cb-sub').innerText()).toBe(base.instruction);
    expect(await v.page.locator('.cb-sub').getAttribute('title')).toBe(base.instruction);
    const dialog = v.page.getByRole('alertdialog', {
      name: 'It will move the mouse and use the keyboard, and you can stop it any time.',
    });
    expect(await dialog.count()).toBe(1);
    expect(await button(v, 'Pause').count()).toBe(0);
    expect(await button(v, /Stop/).count()).toBe(0);
    await v.shot('controlbar-countdown');
    await button(v, 'Start Ctrl+Alt+Space').click();
    await button(v, "Start, don't ask again").click();
    await button(v, 'Cancel').click();
    await waitForCommand(v, 'control_stop');
    expect(await args(v, 'control_begin')).toEqual([{ all: false }, { all: true }]);
  });

  it('keeps an event that came before the control_state answer', async () => {
    const v = await bar(null, { control_state: 'hold' });
    await waitForCommand(v, 'control_state');
    await v.emit('control-state', state({ phase: 'running', epoch: 9 }));
    await v.settle('control_state', { result: state({ phase: 'done', epoch: 3 }) });
    await waitTitle(v, 'Nimbrel is in control');
    await v.page.waitForTimeout(100);
    expect(await title(v)).toBe('Nimbrel is in control');
  });

  it('pauses while running and shows the hotkeys', async () => {
    const v = await bar(state({ phase: 'running' }));
    await waitTitle(v, 'Nimbrel is in control');
    expect(await v.page.locator('.cb-sub').innerText()).toBe('Clicking the Save button');
    expect(await v.page.locator('.cb-hints').innerText()).toBe('Ctrl+Alt+Space pause\nCtrl+Alt+Q stop\nMove your mouse to take over');
    await v.shot('controlbar-running');
    await button(v, 'Pause').click();
    await button(v, 'Stop').click();
    await waitForCommand(v, 'control_stop');
    expect(await v.commands()).toContain('control_toggle');
  });

  it.each([
    ['You moved the mouse', 'You moved the mouse'],
    ['', 'Paused'],
  ])('a pause with note %j is titled %j', async (note, text) => {
    const v = await bar(state({ phase: 'paused', note, keys: { ...keys, play: null } }));
    await waitTitle(v, text);
    expect(await v.page.locator('.cb-sub').innerText()).toBe('Press Play to carry on.');
    expect(await button(v, 'Play').isEnabled()).toBe(true);
    expect(await v.page.locator('.cb-hints kbd').allInnerTexts()).toEqual(['Ctrl+Alt+Q']);
    expect(await v.page.locator('.cb-hints').innerText()).toMatch(/^play\n/);
  });

  it('asks about a risky step and sends the answer with the question id', async () => {
    const question = { id: 42, title: 'Run a command in the terminal?', detail: 'rm -rf ./build\nmake all' };
    const v = await bar(state({ phase: 'asking', question }));
    await waitTitle(v, 'Needs your OK');
    expect(await button(v, 'Pause').isDisabled()).toBe(true);
    expect(await v.page.getByRole('alertdialog', { name: question.title }).count()).toBe(1);
    expect(await v.page.locator('.cb-detail').innerText()).toBe(question.detail);
    await v.shot('controlbar-asking');
    await button(v, 'Deny Ctrl+Alt+N').click();
    await button(v, 'Allow Ctrl+Alt+Y').click();
    await button(v, 'Allow all').click();
    await waitForCommand(v, 'control_answer', 3);
    expect(await args(v, 'control_answer')).toEqual([
      { id: 42, allow: false },
      { id: 42, allow: true },
      { id: 42, allow: true, rest: true },
    ]);
  });

  it.each([
    ['stopped', '', 'Stopped'],
    ['done', '', 'Done'],
    ['failed', '', 'Something went wrong'],
  ])('a %s run with note %j is titled %j, with no controls', async (phase, note, text) => {
    const v = await bar(state({ phase, note }));
    await waitTitle(v, text);
    expect(await v.page.getByRole('button').count()).toBe(0);
    expect(await v.page.locator('.cb-hints').count()).toBe(0);
  });

  it('logs a failed command and changes nothing', async () => {
    const v = await bar(state({ phase: 'running' }), { control_toggle: { error: 'No run.' } });
    await waitTitle(v, 'Nimbrel is in control');
    await button(v, 'Pause').click();
    await waitForCommand(v, 'control_toggle');
    expect(await title(v)).toBe('Nimbrel is in control');
  });

  it('keeps to the policy with its motion running', async () => {
    view = await session.open({
      label: 'controlbar',
      viewport: { width: 580, height: 122 },
      reducedMotion: 'no-preference',
      replies: { control_state: { result: state({ phase: 'running' }) } },
    });
    await waitTitle(view, 'Nimbrel is in control');
    await view.page.waitForTimeout(900);
    expect(await view.page.evaluate(() => document.getAnimations().length)).toBeGreaterThan(0);
  });
});

describe('HUD', () => {
  it('draws the frame at once and the rings with the caption once the pointer is known', async () => {
    const v = await hud(state({ phase: 'running' }));
    await v.page.locator('.hud-root').waitFor({ timeout: 15_000 });
    expect(await v.page.getByTestId('hud-halo').count()).toBe(0);
    await v.emit('control-pointer', { x: 400, y: 300 });
    const tag = v.page.getByTestId('hud-tag');
    await tag.waitFor({ timeout: 15_000 });
    expect(await tag.innerText()).toBe('Clicking the Save button');
    expect(await tag.getAttribute('class')).toBe('hud-tag');
    await v.emit('control-pointer', { x: 1000, y: 300 });
    await v.page.waitForFunction(() => document.querySelector('[data-testid=hud-tag]')?.className === 'hud-tag hud-tag-left', null, {
      timeout: 15_000,
    });
  });

  it('shows rings without a caption tag in countdown', async () => {
    const v = await hud(state({ phase: 'countdown' }));
    await v.page.locator('.hud-root').waitFor({ timeout: 15_000 });
    await v.emit('control-pointer', { x: 400, y: 300 });
    await v.page.getByTestId('hud-halo').waitFor({ state: 'attached', timeout: 15_000 });
    expect(await v.page.getByTestId('hud-tag').count()).toBe(0);
  });

  it('keeps at most nine effects and removes each after its lifetime', async () => {
    const v = await hud(state({ phase: 'running' }));
    await v.page.locator('.hud-root').waitFor({ timeout: 15_000 });
    const kinds = ['aim', 'click', 'type', 'scroll', 'key', 'aim', 'click', 'type', 'scroll', 'key'];
    // The effects are read by the page itself as soon as they are drawn: on a
    // busy machine a poll from the test can come after their lifetime has ended.
    const shown = await v.page.evaluate(
      (list) =>
        new Promise<(string | null)[]>((resolve) => {
          const read = () => [...document.querySelectorAll('.hud-fx')].map((e) => e.getAttribute('data-kind'));
          const watch = new MutationObserver(() => {
            if (read().length === 0) return;
            watch.disconnect();
            resolve(read());
          });
          watch.observe(document.body, { childList: true, subtree: true });
          const mock = (window as unknown as { __mock: { emit(e: string, p: unknown): void } }).__mock;
          list.forEach((kind, i) => mock.emit('control-effect', { kind, x: 100 + i * 40, y: 200 }));
        }),
      kinds,
    );
    expect(shown).toEqual(kinds.slice(1));
    await v.page.waitForFunction(() => document.querySelectorAll('.hud-fx').length === 0, null, { timeout: 15_000 });
  });

  it.each([
    ['done', 1],
    ['failed', 1],
    ['stopped', 0],
  ])('a %s run shows %d verdict and no rings', async (phase, verdicts) => {
    const v = await hud(state({ phase }));
    await v.page.locator('.hud-root').waitFor({ timeout: 15_000 });
    await v.emit('control-pointer', { x: 600, y: 360 });
    await v.page.getByTestId('hud-beam').waitFor({ state: 'attached', timeout: 15_000 });
    expect(await v.page.getByTestId('hud-verdict').count()).toBe(verdicts);
    expect(await v.page.getByTestId('hud-halo').count()).toBe(0);
  });

  it('animates the frame, rings and beam under the policy', async () => {
    const v = await hud(state({ phase: 'running' }), 'no-preference');
    await v.page.locator('.hud-root').waitFor({ timeout: 15_000 });
    await v.emit('control-pointer', { x: 640, y: 400 });
    await v.page.getByTestId('hud-halo').waitFor({ state: 'attached', timeout: 15_000 });
    await v.emit('control-effect', { kind: 'click', x: 640, y: 400 });
    const beamAnimations = await v.page.getByTestId('hud-beam').evaluate((el) => el.getAnimations().length);
    expect(beamAnimations).toBe(1);
    await v.page.waitForTimeout(1300);
    await v.shot('hud-running');
    await v.emit('control-state', state({ phase: 'done' }));
    await v.page.getByTestId('hud-verdict').waitFor({ timeout: 15_000 });
    await v.page.waitForTimeout(400);
    await v.shot('hud-done');
  });
});
