import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport, flush, installFake, removeFake } from '../testing/fakeTransport';
import { PERMISSIONS_POLL_MS, PermissionsPanel } from './PermissionsPanel';

let fake: FakeTransport;
let visibility: DocumentVisibilityState;

function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

const asks = () => fake.calls.filter((c) => c.cmd === 'mac_permissions').length;

async function wait(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await flush();
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFake();
  visibility = 'visible';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFake();
});

describe('permissions polling', () => {
  it('asks every 2 s while visible, nothing while hidden, and at once when shown again', async () => {
    fake.replies.set('mac_permissions', { result: { accessibility: false, screen_recording: true } });
    render(<PermissionsPanel />);
    await act(flush);
    expect(asks()).toBe(1);
    expect(screen.getByText('Accessibility')).not.toBeNull();
    await wait(PERMISSIONS_POLL_MS * 3);
    expect(asks()).toBe(4);

    setVisibility('hidden');
    await wait(PERMISSIONS_POLL_MS * 10);
    expect(asks()).toBe(4);
    // The panel keeps what it showed.
    expect(screen.getByText('Accessibility')).not.toBeNull();

    fake.replies.set('mac_permissions', { result: { accessibility: true, screen_recording: true } });
    setVisibility('visible');
    await act(flush);
    expect(asks()).toBe(5);
    expect(screen.queryByText('Accessibility')).toBeNull();
    await wait(PERMISSIONS_POLL_MS);
    expect(asks()).toBe(6);
    // A second "visible" while polling starts no second timer.
    setVisibility('visible');
    await wait(PERMISSIONS_POLL_MS);
    expect(asks()).toBe(7);
  });

  it('asks once when mounted in a hidden page, then waits until it is shown', async () => {
    visibility = 'hidden';
    fake.replies.set('mac_permissions', { result: { accessibility: false, screen_recording: false } });
    render(<PermissionsPanel />);
    await act(flush);
    expect(asks()).toBe(1);
    expect(screen.getByText('Screen Recording')).not.toBeNull();
    await wait(PERMISSIONS_POLL_MS * 5);
    expect(asks()).toBe(1);
    setVisibility('visible');
    await act(flush);
    expect(asks()).toBe(2);
    await wait(PERMISSIONS_POLL_MS);
    expect(asks()).toBe(3);
  });

  it('stops asking when removed, hidden or not', async () => {
    const { unmount } = render(<PermissionsPanel />);
    await act(flush);
    unmount();
    setVisibility('hidden');
    setVisibility('visible');
    await wait(PERMISSIONS_POLL_MS * 5);
    expect(asks()).toBe(1);
  });
});
