import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialOverlay, useOverlayStore } from '../../overlay/store';
import { useHistoryStore } from '../../overlay/historyStore';
import { FakeTransport, flush, installFake, removeFake } from '../../testing/fakeTransport';
import { dictationError, placeholderFor } from './InputBar';
import { OverlayView } from './OverlayView';

let fake: FakeTransport;

beforeEach(() => {
  useOverlayStore.setState({ ...initialOverlay });
  useHistoryStore.setState({ sessions: [] });
  fake = installFake();
  fake.label = 'overlay';
  Element.prototype.scrollIntoView = () => {};
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFake();
  vi.useRealTimers();
});

const shot = { content_type: 'text', selected_text: 'Selected words', screenshot_b64: 'SHOT', window_title: 'Mail', app_context: { app_name: 'Mail' }, quick_actions: [] };

async function mount(config: Record<string, unknown> = {}, models: unknown = []) {
  fake.replies.set('get_config', { result: { default_model: 'llama3', agent: 'builtin', quick_actions_enabled: true, clean_responses: false, ...config } });
  fake.replies.set('list_models', { result: models });
  render(<OverlayView />);
  await act(flush);
}

async function ask(text: string) {
  const field = screen.getByRole('textbox', { name: 'Message' });
  fireEvent.change(field, { target: { value: text } });
  fireEvent.keyDown(field, { key: 'Enter' });
  await act(flush);
}

const argsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function answer(text: string) {
  act(() => {
    fake.emit('ai-chunk', text);
    fake.emit('ai-done', null);
  });
  await act(flush);
}

describe('model choice', () => {
  it.each([
    [' GPT-4o ', ['gpt-4o', 'other'], 'GPT-4o'],
    ['missing', ['first', 'second'], 'first'],
    ['kept', [], 'kept'],
  ])('default %j with list %j gives %j', async (preferred, models, model) => {
    await mount({ default_model: preferred }, models);
    expect(useOverlayStore.getState().model).toBe(model);
  });
});

describe('submitting a question', () => {
  it('sends earlier turns as history, and the screenshot only while the chip is on', async () => {
    await mount();
    act(() => fake.emit('context-ready', shot));
    await ask('  first question ');
    expect(argsOf('stream_query')[0]).toEqual({
      prompt: 'first question',
      model: 'llama3',
      images: ['SHOT'],
      conversationHistory: [],
      query: 'first question',
      contentType: 'text',
      contextPreview: 'Selected words',
      selectedText: 'Selected words',
    });
    await answer('First answer');
    fireEvent.click(screen.getByRole('button', { name: 'Screenshot on' }));
    await ask('second');
    const second = argsOf('stream_query')[1];
    expect(second).not.toHaveProperty('images');
    expect(second.conversationHistory).toEqual([
      { role: 'user', content: 'first question' },
      { role: 'assistant', content: 'First answer' },
    ]);
    act(() => fake.emit('context-ready', { ...shot }));
    expect(screen.getByRole('button', { name: 'Screenshot on' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('sends no selection when the shake found none', async () => {
    await mount();
    act(() => fake.emit('context-ready', { ...shot, selected_text: null }));
    await ask('what is this');
    const [args] = argsOf('stream_query');
    expect(args).not.toHaveProperty('selectedText');
    expect(args.contextPreview).toBe('');
  });

  it('routes to a coding agent with new session and new context flags', async () => {
    await mount({ agent: 'claude' });
    expect(screen.getByRole('textbox', { name: 'Message' }).getAttribute('placeholder')).toBe('Ask Claude Code');
    act(() => fake.emit('context-ready', shot));
    await ask('one');
    await answer('A1');
    await ask('two');
    await answer('A2');
    act(() => fake.emit('shake-detected', null));
    act(() => fake.emit('context-ready', { ...shot }));
    await ask('three');
    await answer('A3');
    fireEvent.click(screen.getByRole('button', { name: 'New chat' }));
    await ask('four');
    expect(argsOf('external_query').map((a) => [a.prompt, a.newSession, a.newContext])).toEqual([
      ['one', true, true],
      ['two', false, false],
      ['three', false, true],
      ['four', true, true],
    ]);
    expect(argsOf('external_query')[0]).toMatchObject({ screenshotB64: 'SHOT', selectedText: 'Selected words', windowTitle: 'Mail', appContext: { app_name: 'Mail' }, contentType: 'text' });
    expect(argsOf('cancel_agent')).toEqual([{ discard: true }]);
    expect(useOverlayStore.getState().mode).toBe('act');
  });

  it('sends a task to computer control when Act is on, even with a coding agent', async () => {
    await mount({ agent: 'codex' });
    fireEvent.click(screen.getByRole('button', { name: 'Act' }));
    expect(screen.getByRole('textbox', { name: 'Message' }).getAttribute('placeholder')).toBe('Tell Codex what to do on screen');
    await ask('open the mail');
    expect(fake.commands()).not.toContain('external_query');
    expect(argsOf('control_start')).toEqual([
      { task: { prompt: 'open the mail', history: [], selectedText: null, windowTitle: null, appContext: null, contentType: 'unknown' } },
    ]);
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
  });

  it('shows a refused question as an error answer', async () => {
    await mount();
    fake.replies.set('stream_query', { error: 'Sign in to Nimbrel first.' });
    await ask('hello');
    expect(useOverlayStore.getState()).toMatchObject({ status: 'error', response: '\n\n**Error:** Sign in to Nimbrel first.' });
    expect(screen.getByText('Sign in to Nimbrel first.')).toBeTruthy();
  });
});

describe('entity card', () => {
  const fileShot = {
    ...shot,
    entity: { type: 'file_path', value: '/srv/a.txt', actions: [{ label: 'Read', tool: 'read_file', args: { path: '/srv/a.txt' } }] },
  };

  it('a refused read puts the status back and enables Read again', async () => {
    await mount();
    act(() => fake.emit('context-ready', fileShot));
    await ask('what is it');
    await answer('A text file.');
    fake.replies.set('agent_query', { error: 'Sign in to Nimbrel first.' });
    const read = screen.getByRole('button', { name: 'Read' });
    fireEvent.click(read);
    expect(useOverlayStore.getState().status).toBe('thinking');
    expect(read.hasAttribute('disabled')).toBe(true);
    await act(flush);
    expect(useOverlayStore.getState().status).toBe('done');
    expect(read.hasAttribute('disabled')).toBe(false);
    expect(argsOf('agent_query')).toEqual([{ prompt: 'Read the file at path: /srv/a.txt' }]);
  });
});

describe('answer actions', () => {
  const raw = "Here is a reply:\n\n```draft\nSee you **Friday**.\n```\n\nWould you like it shorter?";

  it.each([
    [true, 'See you **Friday**.'],
    [false, raw],
  ])('with clean answers %s, Copy copies %j; report sends the raw text; Insert the draft', async (clean, copied) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await mount({ clean_responses: clean });
    await ask('reply please');
    await answer(raw);
    expect(screen.queryByText(/Would you like it shorter/) === null).toBe(clean);
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await act(flush);
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Report this reply' }));
    fireEvent.click(screen.getByRole('button', { name: 'Insert' }));
    await act(flush);
    expect(argsOf('report_reply')).toEqual([{ text: raw }]);
    expect(argsOf('insert_text')).toEqual([{ text: 'See you Friday.' }]);
  });

  it('with clean answers, an answer whose kept part changes as it streams ends as the cleaned whole answer', async () => {
    vi.useFakeTimers();
    await mount({ clean_responses: true });
    await ask('reply please');
    const raw = 'Sure:\n\nFirst part of it.\n\nHere is the reply:\n\n"Dear Sam, see you."\n\nWould you like it shorter?';
    const seen: string[] = [];
    for (let end = 9; end < raw.length; end += 9) {
      act(() => fake.emit('ai-chunk', raw.slice(end - 9, end)));
      // Streamed text is shown at most every STREAM_RENDER_INTERVAL_MS.
      act(() => vi.advanceTimersByTime(400));
      await act(flush);
      seen.push(document.querySelector('[data-streamed]')?.textContent?.trim() ?? '');
    }
    // As the cleaning of each text so far gives it: the lead-ins go as they
    // are found to be lead-ins, the closing offer once it reads as one.
    expect(seen.slice(4)).toEqual(['First part of it.\nHere is the reply:', '"Dear Sa', '"Dear Sam, see yo', '"Dear Sam, see you."\nWoul', '"Dear Sam, see you."\nWould you lik', '"Dear Sam, see you."']);
    expect(seen.some((text) => text.includes('Sure'))).toBe(false);
    await answer(raw.slice(raw.length - ((raw.length - 1) % 9) - 1));
    act(() => vi.advanceTimersByTime(400));
    await act(flush);
    expect(screen.getByText('Dear Sam, see you.')).toBeTruthy();
    expect(screen.queryByText(/First part|Would you like/)).toBeNull();
  });

  it('after a failed follow-up the actions act on the earlier answer', async () => {
    await mount();
    await ask('first');
    await answer('Earlier answer');
    await ask('second');
    act(() => {
      fake.emit('ai-chunk', 'half');
      fake.emit('ai-error', 'The reply was cut off. Try again.');
    });
    await act(flush);
    expect(screen.getByText(/The reply was cut off/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Report this reply' }));
    expect(argsOf('report_reply')).toEqual([{ text: 'Earlier answer' }]);
  });
});

describe('window behaviour', () => {
  it('sends the height at start, at each shake and when expanding; quick actions only when enabled', async () => {
    await mount({ quick_actions_enabled: false });
    act(() => fake.emit('context-ready', { ...shot, quick_actions: [{ label: 'Reply', prompt: 'Write a reply' }] }));
    await act(flush);
    expect(screen.queryByRole('button', { name: 'Reply' })).toBeNull();
    act(() => fake.emit('shake-detected', null));
    await act(flush);
    const heights = argsOf('resize_overlay').map((a) => a.height);
    expect(heights.every((h) => h === 152)).toBe(true);
    expect(heights.length).toBeGreaterThanOrEqual(3);
    await ask('q');
    expect(argsOf('resize_overlay').at(-1)).toEqual({ height: 460 });
  });

  it('Escape closes the history panel first, then hides the window', async () => {
    await mount();
    fireEvent.keyDown(window, { key: 'h', ctrlKey: true });
    await act(flush);
    expect(screen.getByText('Session History')).toBeTruthy();
    // Each Escape is taken by the page (not left to go back to the window).
    expect(fireEvent.keyDown(window, { key: 'Escape' })).toBe(false);
    expect(screen.queryByText('Session History')).toBeNull();
    expect(fake.commands()).not.toContain('hide_overlay');
    expect(fireEvent.keyDown(window, { key: 'Escape' })).toBe(false);
    expect(argsOf('hide_overlay')).toEqual([{}]);
  });

  it('a loss of focus hides the window, unless the window is hidden already', async () => {
    await mount();
    let visibility: DocumentVisibilityState = 'hidden';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    try {
      act(() => fake.setFocused(false));
      expect(fake.commands()).not.toContain('hide_overlay');
      visibility = 'visible';
      act(() => fake.setFocused(true));
      act(() => fake.setFocused(false));
      // Said to be for a loss of focus: the core skips it when the window
      // was shown again meanwhile (the page answered a shake's hide late).
      expect(argsOf('hide_overlay')).toEqual([{ focusLost: true }]);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('each shake puts the focus in the question field, also after the close button was used', async () => {
    vi.useFakeTimers();
    await mount();
    act(() => vi.advanceTimersByTime(100));
    const field = screen.getByRole('textbox', { name: 'Message' });
    expect(document.activeElement).toBe(field);
    for (let round = 0; round < 2; round++) {
      const close = screen.getByRole('button', { name: 'Close' });
      close.focus();
      fireEvent.click(close);
      expect(document.activeElement).toBe(close);
      act(() => fake.emit('shake-detected', { gen: round + 1, x: 10, y: 10 }));
      await act(flush);
      expect(document.activeElement).toBe(field);
    }
  });

  it('history: deleting the only entry leaves "No sessions yet"; opening an entry loads it', async () => {
    const entry = { id: 's1', timestamp: '2026-03-01T10:05:00Z', content_type: 'code', context_preview: 'fn main', query: 'What does it do?', response: 'It prints.', tool_calls: [{}] };
    fake.replies.set('get_history', { result: [entry] });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Toggle history' }));
    await act(flush);
    expect(screen.getByText('What does it do?')).toBeTruthy();
    expect(screen.getByText(/1 tool$/)).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Enter' });
    expect(useOverlayStore.getState()).toMatchObject({ status: 'done', mode: 'ask', conversationMessages: [{ role: 'assistant', content: 'It prints.' }] });
    fireEvent.click(screen.getByRole('button', { name: 'Toggle history' }));
    await act(flush);
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Delete' });
    await act(flush);
    expect(argsOf('delete_session')).toEqual([{ id: 's1' }]);
    expect(screen.getByText('No sessions yet')).toBeTruthy();
  });
});

describe('approval dialog', () => {
  it('denies a request left alone after 30 seconds', async () => {
    vi.useFakeTimers();
    fake.replies.set('get_config', { result: {} });
    render(<OverlayView />);
    await act(flush);
    act(() => fake.emit('approval-required', { call_id: 'c9', tool: 'run_command', args: { program: 'rm', args: ['a b'] }, description: 'Run command: rm', risk_level: 'high' }));
    expect(screen.getByRole('alertdialog', { name: 'Permission needed' })).toBeTruthy();
    expect(screen.getByText('rm "a b"')).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Deny');
    act(() => vi.advanceTimersByTime(29_000));
    expect(screen.getByText('Denies in 1s')).toBeTruthy();
    expect(fake.commands()).not.toContain('reject_tool_call');
    act(() => vi.advanceTimersByTime(1000));
    expect(argsOf('reject_tool_call')).toEqual([{ callId: 'c9' }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(useOverlayStore.getState().approval).toBeNull();
  });

  it.each([
    ['the close button', () => screen.getByRole('button', { name: 'Close' }).focus()],
    ['nothing', () => (document.activeElement as HTMLElement | null)?.blur()],
    ['the stop button', () => screen.getByRole('button', { name: 'Stop' }).focus()],
  ])('a shake while the request waits puts the focus back on Deny from %s; the countdown goes on', async (_from, moveFocus) => {
    vi.useFakeTimers();
    await mount({ agent: 'hermes' });
    // The request comes while an answer is on its way.
    await ask('List the files');
    act(() => fake.emit('approval-required', { call_id: 'c4', tool: 'run_command', args: { program: 'ls' }, description: 'Run command: ls', risk_level: 'high' }));
    act(() => vi.advanceTimersByTime(10_000));
    const deny = screen.getByRole('button', { name: 'Deny' });
    act(() => moveFocus());
    expect(document.activeElement).not.toBe(deny);
    act(() => fake.emit('shake-detected', { gen: 2, x: 10, y: 10 }));
    await act(flush);
    act(() => vi.advanceTimersByTime(100));
    expect(document.activeElement).toBe(deny);
    expect(screen.getByText('Denies in 20s')).toBeTruthy();
    expect(fake.commands()).not.toContain('reject_tool_call');
  });

  it('Allow approves at once', async () => {
    await mount();
    act(() => fake.emit('approval-required', { call_id: 'c1', tool: 'write_file', args: { path: 'x' }, description: 'Write', risk_level: 'medium' }));
    fireEvent.click(screen.getByRole('button', { name: 'Allow' }));
    await act(flush);
    expect(argsOf('approve_tool_call')).toEqual([{ callId: 'c1' }]);
    expect(fake.commands()).not.toContain('reject_tool_call');
  });
});

// Streams `text` in chunks of 4,000 characters 400 ms apart (fake timers),
// then lets the rendering catch up.
async function streamInSteps(text: string) {
  for (let at = 0; at < text.length; at += 4000) {
    act(() => fake.emit('ai-chunk', text.slice(at, at + 4000)));
    act(() => vi.advanceTimersByTime(400));
    await act(flush);
  }
  for (let step = 0; step < 20; step += 1) {
    act(() => vi.advanceTimersByTime(400));
    await act(flush);
  }
}

describe('a streamed answer', () => {
  it('draws again, for a definition found late, only the parts that use its label', async () => {
    vi.useFakeTimers();
    await mount();
    await ask('links please');
    const uses = [150, 500];
    const body = Array.from({ length: 1000 }, (_, i) => (uses.includes(i) ? `Block ${i} uses [late].` : `Filler paragraph ${i} with **marks** and words.`));
    await streamInSteps(`${body.join('\n\n')}\n\n`);
    const turn = () => document.querySelector('[data-streamed]')!;
    const drawn = [...turn().querySelectorAll('p')];
    expect(drawn.length).toBeGreaterThan(990);
    await streamInSteps('[late]: https://late.example\n\nEnd');
    const linked = [...turn().querySelectorAll('a[href="https://late.example"]')].map((a) => a.closest('p')!.textContent);
    expect(linked).toEqual(uses.map((i) => `Block ${i} uses late.`));
    // The paragraphs of the other parts are the elements drawn before.
    const redrawn = drawn.filter((p) => !p.isConnected).length;
    expect(redrawn).toBeLessThan(uses.length * 120);
  });
});

describe('a streamed answer when it is finished', () => {
  it('draws no long block in pieces again', async () => {
    vi.useFakeTimers();
    await mount();
    await ask('a list please');
    const text = `${Array.from({ length: 800 }, (_, i) => `- item ${i} of the list with **marks** in it`).join('\n')}\n\nAfter the list.`;
    await streamInSteps(text);
    const items = [...document.querySelectorAll('[data-streamed] li')];
    expect(items.length).toBe(800);
    act(() => fake.emit('ai-done', null));
    act(() => vi.advanceTimersByTime(400));
    await act(flush);
    expect(screen.getByText('After the list.')).toBeTruthy();
    expect(items.filter((li) => !li.isConnected).length).toBe(0);
  });
});

describe('input bar texts', () => {
  it.each([
    ['x'.repeat(200), 'x'.repeat(150)],
    ['Error: ', 'Voice input failed. Please type your query.'],
    ['Error: The key is wrong.', 'The key is wrong.'],
  ])('dictation error %#', (error, shown) => expect(dictationError(error)).toBe(shown));

  it.each([
    [{ transcribing: true, busy: true, act: true, agentName: 'Hermes' }, 'Transcribing\u2026'],
    [{ transcribing: false, busy: true, act: false, agentName: null }, 'Responding\u2026'],
    [{ transcribing: false, busy: false, act: true, agentName: null }, 'Tell it what to do'],
    [{ transcribing: false, busy: false, act: false, agentName: null }, 'Ask about what you are pointing at'],
  ])('placeholder %#', (opts, text) => expect(placeholderFor(opts)).toBe(text));
});
