export const EFFECT_LIFETIME_MS = 900;
export const MAX_EFFECTS = 9;
/** Closer than this to the right edge, the caption tag goes left of the pointer. */
export const TAG_FLIP_PX = 320;

export type EffectKind = 'aim' | 'click' | 'type' | 'scroll' | 'key';

export interface Effect {
  kind: EffectKind;
  x: number;
  y: number;
  id: number;
}

/** The list with the new effect: the last eight entries plus it. */
export function addEffect(list: Effect[], effect: Effect): Effect[] {
  return [...list.slice(-(MAX_EFFECTS - 1)), effect];
}

export function tagOnLeft(pointerX: number, windowWidth: number): boolean {
  return windowWidth - pointerX < TAG_FLIP_PX;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
  borderRadius: string;
}

export function originBox(origin: { x: number; y: number; width: number; height: number }): Box {
  return { left: origin.x, top: origin.y, width: origin.width, height: origin.height, borderRadius: '14px' };
}

export function pointerBox(p: { x: number; y: number }): Box {
  return { left: p.x - 7, top: p.y - 7, width: 14, height: 14, borderRadius: '7px' };
}

const px = (b: Box) => ({
  left: `${b.left}px`,
  top: `${b.top}px`,
  width: `${b.width}px`,
  height: `${b.height}px`,
  borderRadius: b.borderRadius,
});

/** Keyframes and timing of the beam from the overlay to the pointer, or back at the end. */
export function beamAnimation(
  end: boolean,
  phase: string,
  origin: Box,
  pointer: Box,
): { keyframes: Keyframe[]; options: KeyframeAnimationOptions } {
  const easing = 'cubic-bezier(0.65, 0, 0.2, 1)';
  if (!end) {
    return {
      keyframes: [
        { ...px(origin), opacity: 0.85, offset: 0 },
        { ...px(pointer), opacity: 1, offset: 0.8 },
        { ...px(pointer), opacity: 0, offset: 1 },
      ],
      options: { duration: 760, delay: 0, easing, fill: 'both' },
    };
  }
  return {
    keyframes: [
      { ...px(pointer), opacity: 0, offset: 0 },
      { ...px(pointer), opacity: 1, offset: 0.25 },
      { ...px(origin), opacity: 0.85, offset: 1 },
    ],
    options: { duration: 520, delay: phase === 'stopped' ? 80 : 620, easing, fill: 'both' },
  };
}
