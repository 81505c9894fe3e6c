import { create } from 'zustand';
import { errorText, hideWindow, invoke } from '../../bridge';
import type { AppConfig } from '../../types';
import { editsOf, fromLoaded, SETTINGS_DEFAULTS, type SectionId } from './settingsModel';

export const SAVED_FLAG_MS = 2000;

export interface SettingsState {
  section: SectionId;
  /** The settings as edited. */
  working: AppConfig;
  /** The settings as last loaded or saved; null until `get_config` answers. */
  snapshot: AppConfig | null;
  savedFlag: boolean;
  /** A reply handed over by "report-reply", waiting for the feedback form. */
  report: string;
  setSection(section: SectionId): void;
  /** Reads the stored settings; edits not yet saved stay on top of them. */
  load(): Promise<void>;
  change(fields: Partial<AppConfig>): void;
  save(): Promise<void>;
  discard(): void;
  receiveReport(text: string): void;
  clearReport(): void;
}

export const initialSettings = {
  section: 'profile' as SectionId,
  working: { ...SETTINGS_DEFAULTS, provider: 'managed' } as AppConfig,
  snapshot: null,
  savedFlag: false,
  report: '',
};

let savedTimer: ReturnType<typeof setTimeout> | undefined;

export const useSettingsStore = create<SettingsState>((set, get) => ({
  ...initialSettings,
  setSection: (section) => set({ section }),
  async load() {
    let stored: AppConfig;
    try {
      stored = fromLoaded(await invoke<unknown>('get_config'));
    } catch (error) {
      console.error('[Settings] get_config failed:', errorText(error));
      return;
    }
    set((s) => ({ snapshot: stored, working: { ...stored, ...editsOf(s.working, s.snapshot) } }));
  },
  change(fields) {
    set((s) => ({ savedFlag: false, working: { ...s.working, ...fields } }));
  },
  // Sends the record as stored now plus this window's edits, so a change made
  // elsewhere since the window last read the settings is kept.
  async save() {
    const pressed = get();
    const edits = editsOf(pressed.working, pressed.snapshot);
    let sent: AppConfig;
    try {
      sent = { ...fromLoaded(await invoke<unknown>('get_config')), ...edits };
      await invoke('save_config_cmd', { config: sent });
    } catch (error) {
      console.error('[Settings] saving failed:', errorText(error));
      return;
    }
    clearTimeout(savedTimer);
    // Edits made while the save was under way stay unsaved on top of it.
    set((s) => ({ snapshot: sent, working: { ...sent, ...editsOf(s.working, pressed.working) }, savedFlag: true }));
    savedTimer = setTimeout(() => set({ savedFlag: false }), SAVED_FLAG_MS);
  },
  discard() {
    const { snapshot } = get();
    if (snapshot) set({ working: snapshot });
  },
  receiveReport: (text) => set({ report: text, section: 'support' }),
  clearReport: () => set({ report: '' }),
}));

/** Hides the settings window; falls back to the shell's own hide. */
export function closeSettings(): void {
  invoke('hide_settings').catch((error) => {
    console.error('[Settings] hide_settings failed:', errorText(error));
    hideWindow().catch((e) => console.error('[Settings] hide failed:', errorText(e)));
  });
}
