import { cleanup, renderHook, act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport, flush, installFake, removeFake } from '../../testing/fakeTransport';
import type { ControlView } from '../../types';
import { addEffect, beamAnimation, originBox, pointerBox, tagOnLeft, type Effect } from '../hud/hudModel';
import { controlSubtitle, controlTitle, isFinalPhase, useControlView } from './controlView';

let fake: FakeTransport;
beforeEach(() => {
  fake = installFake();
  fake.label = 'controlbar';
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFake();
});

const baseView: ControlView = {
  phase: 'running',
  epoch: 1,
  countdown: 0,
  caption: '',
  note: '',
  actions: 0,
  limit: 40,
  question: null,
  auto: false,
  instruction: 'Rename the files',
  agent: 'Nimbrel',
  keys: { play: 'Ctrl+Alt+Space', stop: 'Ctrl+Alt+Q', allow: 'Ctrl+Alt+Y', deny: 'Ctrl+Alt+N' },
  origin: { x: 10, y: 20, width: 440, height: 152 },
};

describe('bar texts', () => {
  it.each([
    ['countdown', '', 'Let Nimbrel take over?'],
    ['running', '', 'Nimbrel is in control'],
    ['paused', '', 'Paused'],
    ['paused', 'You moved the mouse', 'You moved the mouse'],
    ['asking', '', 'Needs your OK'],
    ['done', 'x', 'Done'],
    ['failed', '', 'Something went wrong'],
    ['stopped', '', 'Stopped'],
    ['stopped', 'Stopped by hotkey', 'Stopped by hotkey'],
  ] as const)('%s with note %j is titled %j', (phase, note, title) => {
    expect(controlTitle({ ...baseView, phase, note })).toBe(title);
  });

  it.each([
    ['countdown', 'Clicking Save', 'Rename the files'],
    ['paused', 'Clicking Save', 'Press Play to carry on.'],
    ['running', 'Clicking Save', 'Clicking Save'],
    ['running', '', 'Rename the files'],
    ['done', '', 'Rename the files'],
  ] as const)('%s with caption %j reads %j', (phase, caption, line) => {
    expect(controlSubtitle({ ...baseView, phase, caption })).toBe(line);
  });

  it.each([
    ['done', true],
    ['failed', true],
    ['stopped', true],
    ['asking', false],
    ['paused', false],
  ] as const)('%s is final: %s', (phase, final) => {
    expect(isFinalPhase(phase)).toBe(final);
  });
});

describe('useControlView', () => {
  it('keeps an event that came before the control_state answer', async () => {
    fake.replies.set('control_state', 'hold');
    const { result } = renderHook(() => useControlView());
    await act(flush);
    act(() => fake.emit('control-state', { ...baseView, epoch: 7 }));
    await act(async () => {
      fake.settle('control_state', { result: { ...baseView, epoch: 3 } });
      await flush();
    });
    expect(result.current?.epoch).toBe(7);
  });

  it.each([
    [{ result: { ...baseView, epoch: 3 } }, 3],
    [{ result: null }, undefined],
    [{ error: 'gone' }, undefined],
  ])('uses the answer %j when no event came', async (reply, epoch) => {
    fake.replies.set('control_state', reply);
    const { result } = renderHook(() => useControlView());
    await act(flush);
    expect(result.current?.epoch).toBe(epoch);
  });
});

describe('HUD effects and placement', () => {
  it('keeps at most nine effects, dropping the oldest', () => {
    let list: Effect[] = [];
    for (let id = 1; id <= 10; id += 1) list = addEffect(list, { kind: 'click', x: 0, y: 0, id });
    expect(list.map((e) => e.id)).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10]);
  });

  it.each([
    [1600, 1920, false],
    [1601, 1920, true],
    [1600.5, 1920, true],
    [1599, 1920, false],
    [0, 1920, false],
  ])('pointer x %d in width %d puts the tag left: %s', (x, width, left) => {
    expect(tagOnLeft(x, width)).toBe(left);
  });

  it('beams from the overlay to the pointer, and back with the end delay', () => {
    const o = originBox(baseView.origin);
    const p = pointerBox({ x: 100, y: 50 });
    expect(p).toMatchObject({ left: 93, top: 43, width: 14, height: 14 });
    const start = beamAnimation(false, 'running', o, p);
    expect(start.keyframes[0]).toMatchObject({ left: '10px', top: '20px', width: '440px', opacity: 0.85 });
    expect(start.keyframes[1]).toMatchObject({ left: '93px', offset: 0.8, opacity: 1 });
    expect(start.options).toMatchObject({ duration: 760, delay: 0 });
    expect(beamAnimation(true, 'stopped', o, p).options).toMatchObject({ duration: 520, delay: 80 });
    expect(beamAnimation(true, 'done', o, p).options).toMatchObject({ duration: 520, delay: 620 });
    expect(beamAnimation(true, 'done', o, p).keyframes[2]).toMatchObject({ width: '440px', opacity: 0.85 });
  });
});
