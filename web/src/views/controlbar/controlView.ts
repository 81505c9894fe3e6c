import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { subscribeWhileMounted } from '../../hooks/subscription';
import type { ControlPhase, ControlView } from '../../types';

export function isFinalPhase(phase: ControlPhase): boolean {
  return phase === 'done' || phase === 'failed' || phase === 'stopped';
}

export function isActivePhase(phase: ControlPhase): boolean {
  return phase === 'running' || phase === 'asking';
}

/** The hue every part of the bar and the HUD takes in a phase. */
export function phaseHue(phase: ControlPhase): string {
  switch (phase) {
    case 'countdown':
    case 'running':
      return 'oklch(.78 .15 220)';
    case 'paused':
    case 'asking':
      return 'oklch(.83 .15 78)';
    case 'done':
      return 'oklch(.82 .17 152)';
    default:
      return 'oklch(.72 .18 25)';
  }
}

export function controlTitle(view: Pick<ControlView, 'phase' | 'agent' | 'note'>): string {
  switch (view.phase) {
    case 'countdown':
      return `Let ${view.agent} take over?`;
    case 'running':
      return `${view.agent} is in control`;
    case 'paused':
      return view.note || 'Paused';
    case 'asking':
      return 'Needs your OK';
    case 'done':
      return 'Done';
    case 'failed':
      return 'Something went wrong';
    case 'stopped':
      return view.note || 'Stopped';
  }
}

export function controlSubtitle(view: Pick<ControlView, 'phase' | 'instruction' | 'caption'>): string {
  if (view.phase === 'countdown') return view.instruction;
  if (view.phase === 'paused') return 'Press Play to carry on.';
  return view.caption || view.instruction;
}

/**
 * The run's status: every "control-state" replaces it; the `control_state`
 * answer counts only when it is not null and no event came first.
 */
export function useControlView(): ControlView | null {
  const [view, setView] = useState<ControlView | null>(null);
  const eventSeen = useRef(false);

  useEffect(() => {
    let mounted = true;
    const sub = subscribeWhileMounted<ControlView>(
      'control-state',
      (e) => {
        eventSeen.current = true;
        setView(e.payload);
      },
      { tag: '[Control]' },
    );
    invoke<ControlView | null>('control_state').then(
      (answer) => {
        if (mounted && answer && !eventSeen.current) setView(answer);
      },
      (error) => console.error('[Control] control_state failed:', errorText(error)),
    );
    return () => {
      mounted = false;
      sub.cancel();
    };
  }, []);

  return view;
}

/** Sends a control command; a failure is only written to the console. */
export function sendControl(cmd: string, args: Record<string, unknown> = {}): void {
  invoke(cmd, args).catch((error) => console.error('[Control]', cmd, 'failed:', errorText(error)));
}
