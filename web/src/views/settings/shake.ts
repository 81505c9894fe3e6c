import type { AppConfig } from '../../types';

type ShakeValues = Pick<AppConfig, 'reversal_threshold' | 'window_ms' | 'min_displacement'>;

export const SHAKE_PRESETS: { id: string; label: string; values: ShakeValues }[] = [
  { id: 'easy', label: 'Easier', values: { reversal_threshold: 2, window_ms: 700, min_displacement: 25 } },
  { id: 'normal', label: 'Normal', values: { reversal_threshold: 3, window_ms: 600, min_displacement: 30 } },
  { id: 'firm', label: 'Firmer', values: { reversal_threshold: 5, window_ms: 500, min_displacement: 40 } },
];

export function sameShakeValues(a: ShakeValues, b: ShakeValues): boolean {
  return (
    a.reversal_threshold === b.reversal_threshold &&
    a.window_ms === b.window_ms &&
    a.min_displacement === b.min_displacement
  );
}

/** The first preset whose values the settings hold, or null. */
export function activePreset(config: ShakeValues): string | null {
  return SHAKE_PRESETS.find((p) => sameShakeValues(p.values, config))?.id ?? null;
}

export type ShakeKey = 'reversal_threshold' | 'window_ms' | 'min_displacement' | 'cooldown_ms';

export const SHAKE_SLIDERS: { label: string; key: ShakeKey; min: number; max: number; step: number; show(v: number): string }[] = [
  { label: 'Direction changes', key: 'reversal_threshold', min: 2, max: 6, step: 1, show: (v) => `${v}` },
  { label: 'Time allowed', key: 'window_ms', min: 300, max: 900, step: 50, show: (v) => `${v} ms` },
  { label: 'Smallest swing', key: 'min_displacement', min: 15, max: 80, step: 5, show: (v) => `${v} px` },
  { label: 'Pause between shakes', key: 'cooldown_ms', min: 500, max: 5000, step: 500, show: (v) => `${(v / 1000).toFixed(1)} s` },
];
