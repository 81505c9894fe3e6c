import { describe, expect, it } from 'vitest';
import { App, FALLBACK_LABEL, readLabel, viewForLabel } from './App';
import { render } from '@testing-library/react';

describe('label routing', () => {
  it.each([
    ['overlay', 'OverlayView'],
    ['settings', 'SettingsView'],
    ['welcome', 'WelcomeView'],
    ['hud', 'HudView'],
    ['controlbar', 'ControlBarView'],
    ['toast', 'ToastView'],
    ['main', null],
    ['Welcome', null],
    ['', null],
    ['constructor', null],
    ['__proto__', null],
    ['toString', null],
  ])('%j renders %s', (label, view) => {
    expect(viewForLabel(label)?.name ?? null).toBe(view);
  });

  it('uses the overlay when the label cannot be read', () => {
    expect(readLabel(() => 'toast')).toBe('toast');
    expect(readLabel(() => {
      throw "Nimbrel's bridge is not available.";
    })).toBe(FALLBACK_LABEL);
    expect(FALLBACK_LABEL).toBe('overlay');
  });

  it('leaves the root empty for main', () => {
    const { container } = render(<App label="main" />);
    expect(container.innerHTML).toBe('');
  });
});
