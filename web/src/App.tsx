import type { ComponentType } from 'react';
import { ControlBarView } from './views/controlbar/ControlBarView';
import { HudView } from './views/hud/HudView';
import { OverlayView } from './views/overlay/OverlayView';
import { SettingsView } from './views/settings/SettingsView';
import { ToastView } from './views/toast/ToastView';
import { WelcomeView } from './views/welcome/WelcomeView';

/** The label the page assumes when it runs outside the program. */
export const FALLBACK_LABEL = 'overlay';

const VIEWS: Record<string, ComponentType> = {
  overlay: OverlayView,
  settings: SettingsView,
  welcome: WelcomeView,
  hud: HudView,
  controlbar: ControlBarView,
  toast: ToastView,
};

/** The view of a window label; null for `main` and every unknown label. */
export function viewForLabel(label: string): ComponentType | null {
  return Object.hasOwn(VIEWS, label) ? VIEWS[label] : null;
}

/** The window label from the bridge, or the overlay's outside the program. */
export function readLabel(read: () => string): string {
  try {
    const label = read();
    return typeof label === 'string' ? label : FALLBACK_LABEL;
  } catch {
    return FALLBACK_LABEL;
  }
}

export function App({ label }: { label: string }) {
  const View = viewForLabel(label);
  return View ? <View /> : null;
}
