import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useHistoryStore } from '../../overlay/historyStore';
import { flush, installFake, removeFake } from '../../testing/fakeTransport';
import type { SessionEntry } from '../../overlay/types';
import { HistoryPanel } from './Panels';

// Each history row draws one delete icon: counting the icon's drawings
// counts the rows drawn.
const drawn = vi.hoisted(() => ({ rows: 0 }));
vi.mock('./icons', async (original) => {
  const icons = await original<typeof import('./icons')>();
  return {
    ...icons,
    TrashIcon: (props: Parameters<typeof icons.TrashIcon>[0]) => {
      drawn.rows += 1;
      return icons.TrashIcon(props);
    },
  };
});

const entry = (i: number): SessionEntry => ({
  id: `s${i}`,
  timestamp: '2026-03-01T09:05:00Z',
  content_type: 'text',
  context_preview: '',
  query: `Question ${i}`,
  response: `Answer ${i}`,
  tool_calls: [],
});

afterEach(() => {
  cleanup();
  removeFake();
  useHistoryStore.setState({ sessions: [] });
});

describe('history panel', () => {
  it.each([
    ['an arrow key down', (list: HTMLElement) => fireEvent.keyDown(list, { key: 'ArrowDown' }), 1],
    ['an arrow key up, round to the last', (list: HTMLElement) => fireEvent.keyDown(list, { key: 'ArrowUp' }), 199],
    ['the pointer entering a row', () => fireEvent.mouseEnter(screen.getByText('Question 7')), 7],
    ['the pointer entering the selected row', () => fireEvent.mouseEnter(screen.getByText('Question 0')), 0],
  ])('moves the selection on %s drawing only the rows it changes', async (_case, move, to) => {
    const fake = installFake();
    fake.label = 'overlay';
    fake.replies.set('get_history', { result: Array.from({ length: 200 }, (_, i) => entry(i)) });
    render(<HistoryPanel onClose={() => {}} />);
    await act(flush);
    const list = screen.getByRole('listbox');
    expect(screen.getAllByRole('option')).toHaveLength(200);
    drawn.rows = 0;
    act(() => void move(list));
    const selected = screen.getAllByRole('option').findIndex((row) => row.getAttribute('aria-selected') === 'true');
    expect(selected).toBe(to);
    expect(drawn.rows).toBe(to === 0 ? 0 : 2);
  });

  // Rows are known to their callbacks by key, so a row deleted before others
  // draws again only the rows whose selection changes; the selection keeps
  // its place, as the Delete key moves it.
  it.each([
    ['the Delete key on the selected row', 1, 'Question 1', () => fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Delete' }), 1],
    ["a row's delete button before the selected row", 5, 'Question 2', () => fireEvent.click(screen.getAllByRole('button', { name: 'Delete session' })[2]), 2],
  ])('keeps the rows after the one deleted as they were drawn, on %s', async (_case, down, gone, remove, rows) => {
    const fake = installFake();
    fake.label = 'overlay';
    fake.replies.set('get_history', { result: Array.from({ length: 20 }, (_, i) => entry(i)) });
    render(<HistoryPanel onClose={() => {}} />);
    await act(flush);
    const before = screen.getAllByRole('option');
    for (let i = 0; i < down; i += 1) fireEvent.keyDown(screen.getByRole('listbox'), { key: 'ArrowDown' });
    drawn.rows = 0;
    await act(async () => {
      remove();
      await flush();
    });
    const after = screen.getAllByRole('option');
    expect(after.map((row) => row.textContent?.match(/Question \d+/)?.[0])).toEqual(
      Array.from({ length: 20 }, (_, i) => `Question ${i}`).filter((q) => q !== gone),
    );
    // The same elements, each still there; only the rows whose selection changed are drawn.
    expect(after.every((row) => before.includes(row))).toBe(true);
    expect(after.findIndex((row) => row.getAttribute('aria-selected') === 'true')).toBe(down);
    expect(drawn.rows).toBe(rows);
  });
});
