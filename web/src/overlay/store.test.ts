import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFake, removeFake } from '../testing/fakeTransport';
import { OVERLAY_EVENTS, useShakeOverlay } from './events';
import { STREAM_RENDER_INTERVAL_MS, hasOpenConversation, initialOverlay, useOverlayStore } from './store';

const emit = (name: string, payload: unknown = null) => OVERLAY_EVENTS[name](payload);
const state = () => useOverlayStore.getState();
const ctx = (quick: number) => ({
  content_type: 'text',
  selected_text: 'hello',
  quick_actions: Array.from({ length: quick }, (_, i) => ({ label: `A${i}`, prompt: `P${i}` })),
});

beforeEach(() => {
  useOverlayStore.getState().reset();
  useOverlayStore.setState({ ...initialOverlay });
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('overlay store actions', () => {
  it('finalizeResponse moves a non-empty response and leaves an empty one alone', () => {
    state().addUserMessage('q');
    const first = state().conversationMessages[0];
    state().appendChunk('an');
    state().appendChunk('swer');
    state().finalizeResponse();
    expect(state().conversationMessages).toEqual([
      { role: 'user', content: 'q' },
      { role: 'assistant', content: 'answer' },
    ]);
    // Existing messages keep their identity: they are sent as history.
    expect(state().conversationMessages[0]).toBe(first);
    const before = state().conversationMessages;
    state().finalizeResponse();
    expect(state().conversationMessages).toBe(before);
  });

  it('reset keeps the model; loadSession replaces the conversation and clears tools', () => {
    useOverlayStore.setState({ model: 'llama3', status: 'streaming', response: 'x', toolCalls: [{ call_id: 'a', name: 'n', args: {}, risk: 'safe', status: 'pending' }], approval: { call_id: 'a', tool: 't', args: {}, description: 'd' } });
    state().loadSession('stored answer', 'stored question');
    expect(state()).toMatchObject({
      conversationMessages: [{ role: 'assistant', content: 'stored answer' }],
      response: '',
      status: 'done',
      mode: 'ask',
      toolCalls: [],
      approval: null,
      model: 'llama3',
    });
    state().reset();
    expect(state()).toMatchObject({ ...initialOverlay, model: 'llama3' });
  });

  it.each([
    [{ conversationMessages: [{ role: 'user' as const, content: 'q' }] }, true],
    [{ response: 'x' }, true],
    [{ status: 'thinking' as const }, true],
    [{ status: 'streaming' as const }, true],
    [{ status: 'done' as const }, false],
    [{ status: 'error' as const }, false],
    [{}, false],
  ])('hasOpenConversation of %j is %s', (patch, open) => {
    expect(hasOpenConversation({ ...initialOverlay, ...patch })).toBe(open);
  });
});

describe('events', () => {
  it('a shake while streaming keeps the exchange and only drops the context; context-ready keeps the mode', () => {
    emit('context-ready', ctx(2));
    state().setMode('ask');
    state().addUserMessage('q');
    emit('ai-chunk', 'partial');
    emit('shake-detected');
    expect(state()).toMatchObject({ status: 'streaming', response: 'partial', context: null, mode: 'ask' });
    expect(state().conversationMessages).toHaveLength(1);
    const payload = ctx(3);
    emit('context-ready', payload);
    expect(state().context).toBe(payload);
    expect(state().mode).toBe('ask');
  });

  it('a shake keeps an error answer', () => {
    emit('ai-error', 'Boom.');
    emit('shake-detected');
    expect(state()).toMatchObject({ status: 'error', response: '\n\n**Error:** Boom.' });
  });

  it.each([
    [2, 'chip'],
    [0, 'ask'],
  ])('a shake with nothing open resets; context-ready with %i quick actions sets %s', (quick, mode) => {
    useOverlayStore.setState({ model: 'm', mode: 'act', context: ctx(1), status: 'done', toolCalls: [{ call_id: 'x', name: 'n', args: {}, risk: 'safe', status: 'done' }] });
    emit('shake-detected');
    expect(state()).toMatchObject({ ...initialOverlay, model: 'm' });
    emit('context-ready', ctx(quick));
    expect(state().mode).toBe(mode);
  });

  it('ai-done with an empty response adds nothing and sets done; ai-chunk after done streams again', () => {
    emit('ai-done');
    expect(state()).toMatchObject({ status: 'done', conversationMessages: [] });
    emit('ai-chunk', 'more');
    expect(state()).toMatchObject({ status: 'streaming', response: 'more' });
  });

  it('runs an agent loop: agent entry, preamble, tool call and result, answer', () => {
    emit('agent-status', { mode: 'chat', model: 'x' });
    expect(state().toolCalls).toEqual([]);
    emit('agent-status', { mode: 'agent', model: '' });
    expect(state().toolCalls[0]).toEqual({ call_id: '__agent__', name: 'agent mode', args: {}, risk: 'safe', status: 'pending' });
    useOverlayStore.setState({ toolCalls: [] });
    emit('agent-status', { mode: 'agent', model: 'gpt-x' });
    expect(state().toolCalls[0].name).toBe('agent mode \u00b7 gpt-x');
    emit('ai-chunk', 'Let me look');
    emit('agent-clear-preamble');
    expect(state()).toMatchObject({ response: '', status: 'thinking' });
    emit('tool-calling', { call_id: 'c1', name: 'read_file', args: { path: 'a' }, risk: 'safe' });
    expect(state().toolCalls.map((t) => [t.call_id, t.status])).toEqual([
      ['__agent__', 'done'],
      ['c1', 'pending'],
    ]);
    emit('tool-result', { call_id: 'nobody', name: 'x', success: true, result: 'r', duration_ms: 1 });
    emit('tool-result', { call_id: 'c1', name: 'read_file', success: true, result: 'text', duration_ms: 12 });
    expect(state().toolCalls[1]).toMatchObject({ status: 'done', result: 'text', duration_ms: 12 });
    emit('tool-calling', { call_id: 'c2', name: 'run_command', args: {}, risk: 'review' });
    emit('tool-result', { call_id: 'c2', name: 'run_command', success: false, error: 'denied', duration_ms: 3 });
    expect(state().toolCalls[2]).toEqual({ call_id: 'c2', name: 'run_command', args: {}, risk: 'review', status: 'error', duration_ms: 3 });
    const request = { call_id: 'c3', tool: 'write_file', args: { path: 'x' }, description: 'Write', risk_level: 'high' };
    emit('approval-required', request);
    expect(state().approval).toBe(request);
    emit('ai-chunk', 'Done.');
    emit('ai-done');
    expect(state()).toMatchObject({ status: 'done', response: '' });
    expect(state().conversationMessages).toEqual([{ role: 'assistant', content: 'Done.' }]);
  });

  it('tool-calling without an agent entry only appends', () => {
    emit('tool-calling', { call_id: 'c1', name: 'scroll', args: {}, risk: 'safe' });
    expect(state().toolCalls).toHaveLength(1);
  });

  it('ai-error does not settle the agent entry', () => {
    emit('agent-status', { mode: 'agent', model: 'm' });
    emit('ai-error', 'Max tool iterations reached');
    expect(state().toolCalls[0].status).toBe('pending');
  });

  it('adds a streamed answer at most every interval, all of its text; other changes at once', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] });
    const seen: string[] = [];
    const unsubscribe = useOverlayStore.subscribe((s, prev) => {
      if (s.response !== prev.response) seen.push(s.response);
    });
    emit('ai-chunk', 'One');
    expect(state().response).toBe('One');
    emit('ai-chunk', ' two');
    emit('ai-chunk', ' three');
    expect(state().response).toBe('One');
    vi.advanceTimersByTime(STREAM_RENDER_INTERVAL_MS - 20);
    expect(state().response).toBe('One');
    vi.advanceTimersByTime(40);
    expect(state().response).toBe('One two three');
    // A chunk after a quiet interval is added at once.
    vi.advanceTimersByTime(STREAM_RENDER_INTERVAL_MS);
    emit('ai-chunk', ' four');
    expect(state().response).toBe('One two three four');
    emit('ai-chunk', ' five');
    emit('ai-error', 'Cut off.');
    expect(state().response).toBe('One two three four five\n\n**Error:** Cut off.');
    expect(seen).toEqual(['One', 'One two three', 'One two three four', 'One two three four five', 'One two three four five\n\n**Error:** Cut off.']);
    unsubscribe();
    vi.useRealTimers();
  });

  it.each([
    ['ai-done keeps the gathered text in the answer', () => emit('ai-done'), { response: '', status: 'done' }, 'One two'],
    ['a tool call shows it', () => emit('tool-calling', { call_id: 'c', name: 'n', args: {}, risk: 'safe' }), { response: 'One two', status: 'thinking' }, null],
    ['clearing the preamble drops it', () => emit('agent-clear-preamble'), { response: '', status: 'thinking' }, null],
    ['a new chat drops it', () => state().reset(), { response: '', status: 'idle' }, null],
    ['a new question drops it', () => state().clearResponse(), { response: '' }, null],
  ])('text gathered while streaming: %s, and nothing is added later', (_name, act, expected, answer) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] });
    emit('ai-chunk', 'One');
    emit('ai-chunk', ' two');
    expect(state().response).toBe('One');
    act();
    expect(state()).toMatchObject(expected);
    expect(state().conversationMessages.at(-1)?.content ?? null).toBe(answer);
    vi.advanceTimersByTime(10 * STREAM_RENDER_INTERVAL_MS);
    expect(state()).toMatchObject(expected);
    vi.useRealTimers();
  });
});

describe('the streamed text mid-answer', () => {
  // Every event the page takes, arriving between two chunks of an answer:
  // only the agent's "drop the preamble" starts the text again, and an
  // "ai-done" ends the answer, so that a later chunk starts a new one.
  const CHUNKS = ['```ts\n', 'const a = 1;\n', 'const b = 2;\n', '```\n'];
  it.each([
    ['shake-detected', null, CHUNKS.join(''), 1],
    ['context-ready', ctx(2), CHUNKS.join(''), 1],
    ['agent-status', { mode: 'agent', model: 'm' }, CHUNKS.join(''), 1],
    ['tool-result', { call_id: 'x', name: 'n', success: true }, CHUNKS.join(''), 1],
    ['approval-required', { call_id: 'c', tool: 't', args: {}, description: 'd', risk_level: 'high' }, CHUNKS.join(''), 1],
    ['ai-chunk', '', CHUNKS.join(''), 1],
    ['agent-clear-preamble', null, CHUNKS.slice(2).join(''), 1],
    ['ai-done', null, CHUNKS.slice(2).join(''), 2],
  ])('%s between chunks', (name, payload, last, turns) => {
    emit('shake-detected');
    for (const [i, chunk] of CHUNKS.entries()) {
      if (i === 2) emit(name, payload);
      emit('ai-chunk', chunk);
    }
    emit('ai-done');
    const answers = state().conversationMessages.filter((m) => m.role === 'assistant');
    expect(answers.at(-1)?.content).toBe(last);
    expect(answers).toHaveLength(turns);
  });
});

describe('useShakeOverlay', () => {
  afterEach(() => removeFake());

  it('listens to the ten events while mounted and removes late registrations after unmount', async () => {
    const fake = installFake();
    fake.label = 'overlay';
    const { result, unmount } = renderHook(() => useShakeOverlay());
    await act(flush);
    expect(Object.keys(OVERLAY_EVENTS).every((e) => fake.listenerCount(e) === 1)).toBe(true);
    act(() => fake.emit('ai-chunk', 'hi'));
    expect(result.current).toMatchObject({ status: 'streaming', hasResponse: true });
    unmount();
    expect(Object.keys(OVERLAY_EVENTS).some((e) => fake.listenerCount(e) > 0)).toBe(false);

    fake.holdListen = true;
    const second = renderHook(() => useShakeOverlay());
    second.unmount();
    fake.heldListens.forEach((go) => go());
    await act(flush);
    expect(Object.keys(OVERLAY_EVENTS).some((e) => fake.listenerCount(e) > 0)).toBe(false);
  });
});
