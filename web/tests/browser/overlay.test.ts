import { describe, expect, it } from 'vitest';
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

async function overlay(config: Record<string, unknown> = {}) {
  view = await session.open({
    label: 'overlay',
    viewport: { width: 440, height: 460 },
    replies: {
      get_config: { result: { default_model: 'llama3', agent: 'builtin', quick_actions_enabled: true, clean_responses: false, ...config } },
      list_models: { result: ['llama3'] },
    },
  });
  await waitForCommand(view, 'list_models');
  return view;
}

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

  it('lists stored conversations in the history panel', async () => {
    const v = await overlay();
    await v.setReply('get_history', {
      result: [
        { id: '1', timestamp: '2026-03-01T09:05:00Z', content_type: 'code', context_preview: 'fn main() {}', query: 'What does this function do?', response: 'It prints **hello**.', tool_calls: [] },
        { id: '2', timestamp: '2026-02-27T16:40:00Z', content_type: 'url', context_preview: '', query: 'Summarize this page', response: 'A page about kites.', tool_calls: [{}, {}] },
      ],
    });
    await v.page.keyboard.press('Control+h');
    await v.page.getByText('Session History').waitFor({ timeout: 15_000 });
    await v.page.getByText('Summarize this page').waitFor({ timeout: 15_000 });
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
