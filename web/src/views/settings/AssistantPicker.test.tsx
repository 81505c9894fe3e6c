import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport, flush, installFake, removeFake } from '../../testing/fakeTransport';
import { agentModelCache, agentStatusCache, STATUS_CACHE_TTL_MS } from './agents';
import { AssistantPicker } from './AssistantPicker';
import { fromLoaded } from './settingsModel';
import { initialSettings, useSettingsStore } from './settingsStore';

let fake: FakeTransport;
const ready = { state: 'ready', detail: 'Signed in through Claude Code.', install: [] };
const needs = { state: 'needs_setup', detail: 'Sign in with your Claude account.', install: [] };

beforeEach(() => {
  fake = installFake();
  fake.label = 'settings';
  agentStatusCache.clear();
  agentModelCache.clear();
  const config = fromLoaded({ agent: 'claude' });
  useSettingsStore.setState({ ...initialSettings, working: config, snapshot: config });
  fake.replies.set('agent_models', { result: { current: 'a', options: [] } });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFake();
});

const checksOf = (agent: string) => fake.calls.filter((c) => c.cmd === 'check_agent' && c.args.agent === agent);

describe('agent status checks', () => {
  it('drops an older answer that arrives after a newer check of the slot started', async () => {
    let focus: (focused: boolean) => void = () => {};
    Object.assign(fake.window, {
      onFocusChanged: (handler: (focused: boolean) => void) => {
        focus = handler;
        return Promise.resolve(() => {});
      },
    });
    fake.replies.set('check_agent', 'hold');
    render(<AssistantPicker />);
    await act(flush);
    const held = fake.held.get('check_agent')!;
    expect(held.length).toBe(4);
    // claude's first check says it needs sign-in (a cached report that is not ready).
    await act(async () => {
      held.shift()!.resolve(needs);
      await flush();
    });
    expect(screen.queryByText(needs.detail)).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    act(() => focus(true));
    expect(checksOf('claude').length).toBe(3);
    const newer = held.pop()!;
    const older = held.pop()!;
    await act(async () => {
      newer.resolve(ready);
      await flush();
    });
    await act(async () => {
      older.resolve({ ...needs, detail: 'stale answer' });
      await flush();
    });
    expect(screen.queryByText(ready.detail)).not.toBeNull();
    expect(screen.queryByText('stale answer')).toBeNull();
    expect(agentStatusCache.get('claude')?.report.state).toBe('ready');
  });

  it('uses a fresh cached status without a call, and rechecks a stale one while showing it', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    fake.replies.set('check_agent', { result: ready });
    const first = render(<AssistantPicker />);
    await act(flush);
    expect(checksOf('claude').length).toBe(1);
    first.unmount();

    render(<AssistantPicker />);
    await act(flush);
    expect(checksOf('claude').length).toBe(1);
    cleanup();

    vi.setSystemTime(Date.now() + STATUS_CACHE_TTL_MS + 1);
    fake.replies.set('check_agent', 'hold');
    render(<AssistantPicker />);
    await act(flush);
    expect(checksOf('claude').length).toBe(2);
    expect(screen.queryByText(ready.detail)).not.toBeNull();
  });

  it('clears a cached status that belongs to other settings before checking', async () => {
    agentStatusCache.set('claude', { key: 'claude /elsewhere', report: { ...ready, detail: 'old' } as never, at: Date.now() });
    fake.replies.set('check_agent', 'hold');
    render(<AssistantPicker />);
    await act(flush);
    expect(screen.queryByText('old')).toBeNull();
    expect(checksOf('claude').length).toBe(1);
  });
});
