import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { useCoreEvent } from '../../hooks/useCoreEvent';
import type { ControlView } from '../../types';
import { isFinalPhase, phaseHue, useControlView } from '../controlbar/controlView';
import './hud.css';
import {
  addEffect,
  beamAnimation,
  EFFECT_LIFETIME_MS,
  originBox,
  pointerBox,
  tagOnLeft,
  type Effect,
  type EffectKind,
} from './hudModel';

type Point = { x: number; y: number };

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

/** The run's presence over the whole monitor: frame, rings, effects, verdict. */
export function HudView() {
  const view = useControlView();
  const [pointer, setPointer] = useState<Point | null>(null);
  const [effects, setEffects] = useState<Effect[]>([]);
  const counter = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useCoreEvent<Point>('control-pointer', (p) => setPointer({ x: p.x, y: p.y }));
  useCoreEvent<{ kind: EffectKind; x: number; y: number }>('control-effect', (e) => {
    counter.current += 1;
    const id = counter.current;
    setEffects((list) => addEffect(list, { kind: e.kind, x: e.x, y: e.y, id }));
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setEffects((list) => list.filter((x) => x.id !== id));
    }, EFFECT_LIFETIME_MS);
    timers.current.add(timer);
  });
  useEffect(() => {
    const set = timers.current;
    return () => set.forEach(clearTimeout);
  }, []);

  // The empty holder stays transparent: nothing is drawn before the first status.
  if (!view) return <div data-view="hud" />;
  const { phase } = view;
  const final = isFinalPhase(phase);
  const style = { '--hue': phaseHue(phase) } as CSSProperties;

  return (
    <div className="hud-root" style={style} data-phase={phase} aria-hidden="true" data-view="hud">
      <div className="hud-edge">
        {(phase === 'countdown' || phase === 'running') && (
          <>
            <span className="hud-streak hud-streak-top" />
            <span className="hud-streak hud-streak-right" />
            <span className="hud-streak hud-streak-bottom" />
            <span className="hud-streak hud-streak-left" />
          </>
        )}
      </div>
      <div className="hud-corners">
        <span className="hud-corner hud-tl" />
        <span className="hud-corner hud-tr" />
        <span className="hud-corner hud-bl" />
        <span className="hud-corner hud-br" />
      </div>
      {phase === 'running' && <div className="hud-sweep" />}
      {pointer && <HudBeam view={view} pointer={pointer} />}
      {pointer && !final && <Halo view={view} pointer={pointer} />}
      {pointer && (phase === 'done' || phase === 'failed') && <Verdict ok={phase === 'done'} at={pointer} />}
      {effects.map((e) => (
        <EffectMark key={e.id} effect={e} />
      ))}
    </div>
  );
}

/** The light that runs from the overlay to the pointer, and back at the end. */
export function HudBeam({ view, pointer }: { view: ControlView; pointer: Point }) {
  const ref = useRef<HTMLDivElement>(null);
  const final = isFinalPhase(view.phase);
  const latest = useRef({ view, pointer });
  latest.current = { view, pointer };

  useEffect(() => {
    const el = ref.current;
    if (!el || reducedMotion() || typeof el.animate !== 'function') return;
    const { view: v, pointer: p } = latest.current;
    const { keyframes, options } = beamAnimation(final, v.phase, originBox(v.origin), pointerBox(p));
    const animation = el.animate(keyframes, options);
    return () => animation.cancel();
  }, [final]);

  return <div ref={ref} className="hud-beam" data-testid="hud-beam" />;
}

function Halo({ view, pointer }: { view: ControlView; pointer: Point }) {
  const showTag = view.caption !== '' && view.phase !== 'countdown';
  const left = tagOnLeft(pointer.x, window.innerWidth);
  return (
    <div className="hud-halo" style={{ transform: `translate(${pointer.x}px, ${pointer.y}px)` }} data-testid="hud-halo">
      <svg className="hud-ring-outer" width="60" height="60" viewBox="0 0 60 60">
        <path d="M30 1 A29 29 0 0 1 57.25 20.08" />
        <path d="M30 59 A29 29 0 0 1 2.75 39.92" />
      </svg>
      <span className="hud-ring-inner" />
      {showTag && (
        <div className={left ? 'hud-tag hud-tag-left' : 'hud-tag'} data-testid="hud-tag">
          {view.caption}
        </div>
      )}
    </div>
  );
}

function Verdict({ ok, at }: { ok: boolean; at: Point }) {
  return (
    <svg
      className="hud-verdict"
      width="72"
      height="72"
      viewBox="0 0 72 72"
      style={{ left: at.x - 36, top: at.y - 36 }}
      data-testid="hud-verdict"
    >
      <circle className="hud-verdict-ring" cx="36" cy="36" r="30" pathLength={1} />
      {ok ? (
        <path className="hud-verdict-mark" d="M23 37 l9 9 l18 -20" pathLength={1} />
      ) : (
        <path className="hud-verdict-mark" d="M26 26 L46 46 M46 26 L26 46" pathLength={1} />
      )}
    </svg>
  );
}

function EffectMark({ effect }: { effect: Effect }) {
  const style = { left: effect.x, top: effect.y };
  switch (effect.kind) {
    case 'aim':
      return (
        <div className="hud-fx hud-aim" style={style} data-kind="aim">
          <span />
          <span />
          <span />
          <span />
        </div>
      );
    case 'click':
      return (
        <div className="hud-fx hud-click" style={style} data-kind="click">
          <span />
          <span />
          <span />
        </div>
      );
    case 'scroll':
      return (
        <div className="hud-fx hud-scroll" style={style} data-kind="scroll">
          <span />
          <span />
          <span />
        </div>
      );
    default:
      return (
        <div className="hud-fx hud-type" style={style} data-kind={effect.kind}>
          <span />
          <span />
          <span />
        </div>
      );
  }
}
