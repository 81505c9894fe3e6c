import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport, flush, installFake, removeFake } from '../testing/fakeTransport';
import { subscribeWhileMounted } from './subscription';
import { useAccount } from './useAccount';
import { useCoreEvent } from './useCoreEvent';
import { useUpdateStatus } from './useUpdateStatus';

let fake: FakeTransport;
beforeEach(() => {
  fake = installFake();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFake();
});

const ada = { signed_in: true, email: 'ada@example.com', name: 'Ada Lovelace', server: true };
const out = { signed_in: false, email: '', name: '', server: true };

describe('subscription discipline', () => {
  it('removes a subscription that completes after its owner has gone', async () => {
    fake.holdListen = true;
    const handler = vi.fn();
    const sub = subscribeWhileMounted('account-changed', handler);
    sub.cancel();
    fake.heldListens.forEach((finish) => finish());
    await expect(sub.ready).resolves.toBe(false);
    expect(fake.listenerCount('account-changed')).toBe(0);
    expect(fake.unlistenCount).toBe(1);
  });

  it('removes a subscription in place when its owner goes, and delivers nothing after', async () => {
    const handler = vi.fn();
    const sub = subscribeWhileMounted('update-available', handler);
    await expect(sub.ready).resolves.toBe(true);
    fake.emit('update-available', 1);
    sub.cancel();
    sub.cancel();
    fake.emit('update-available', 2);
    expect(handler.mock.calls.map((c) => c[0].payload)).toEqual([1]);
    expect(fake.unlistenCount).toBe(1);
  });

  it('survives an unlisten that throws', async () => {
    fake.listen = () => Promise.resolve(() => {
      throw new Error('gone');
    });
    const sub = subscribeWhileMounted('x', () => {});
    await sub.ready;
    expect(() => sub.cancel()).not.toThrow();
  });

  it('useCoreEvent hands payloads to the latest setter and unsubscribes on unmount', async () => {
    const seen: unknown[] = [];
    const { unmount } = renderHook(() => useCoreEvent<number>('control-pointer', (p) => seen.push(p)));
    await act(flush);
    act(() => fake.emit('control-pointer', 7));
    unmount();
    fake.emit('control-pointer', 8);
    expect(seen).toEqual([7]);
    expect(fake.listenerCount('control-pointer')).toBe(0);
  });
});

describe('useAccount', () => {
  it('asks account_state only once listening, then follows account-changed', async () => {
    fake.holdListen = true;
    fake.replies.set('account_state', { result: out });
    const { result } = renderHook(() => useAccount());
    await act(flush);
    expect(fake.commands()).toEqual([]);
    expect(result.current).toBeNull();
    await act(async () => {
      fake.heldListens.forEach((finish) => finish());
      await flush();
    });
    expect(fake.commands()).toEqual(['account_state']);
    expect(result.current).toEqual(out);
    act(() => fake.emit('account-changed', ada));
    expect(result.current).toEqual(ada);
  });

  it('stays unknown when account_state fails, until an event arrives', async () => {
    fake.replies.set('account_state', { error: 'Only the account screens can do this.' });
    const { result } = renderHook(() => useAccount());
    await act(flush);
    expect(result.current).toBeNull();
    act(() => fake.emit('account-changed', ada));
    expect(result.current).toEqual(ada);
  });

  it('leaves no listener behind when unmounted before listening completes', async () => {
    fake.holdListen = true;
    const { unmount } = renderHook(() => useAccount());
    unmount();
    await act(async () => {
      fake.heldListens.forEach((finish) => finish());
      await flush();
    });
    expect(fake.listenerCount('account-changed')).toBe(0);
    expect(fake.commands()).toEqual([]);
  });
});

describe('useUpdateStatus', () => {
  it.each([
    ['an update', { result: { version: '2.0.1', notes: 'Faster answers.' } }, { version: '2.0.1', notes: 'Faster answers.' }],
    ['no update', { result: null }, null],
    ['a failure, counted as none', { error: 'Only the notice and Settings can do this.' }, null],
  ] as const)('starts unknown and settles on %s', async (_name, reply, expected) => {
    fake.replies.set('update_status', 'hold');
    const { result } = renderHook(() => useUpdateStatus());
    expect(result.current).toBeUndefined();
    await act(async () => {
      fake.settle('update_status', reply);
      await flush();
    });
    expect(result.current).toEqual(expected);
  });

  it('switches to the update that update-available announces', async () => {
    const { result } = renderHook(() => useUpdateStatus());
    await act(flush);
    expect(result.current).toBeNull();
    act(() => fake.emit('update-available', { version: '2.1.0', notes: '' }));
    expect(result.current).toEqual({ version: '2.1.0', notes: '' });
  });
});
