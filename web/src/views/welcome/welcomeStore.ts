import { create } from 'zustand';
import { errorText, invoke } from '../../bridge';
import type { AccountState } from '../../types';

export type SignInKind = 'create' | 'sign-in';
export type WelcomeStep = 'start' | 'waiting' | 'done';

export interface WelcomeState {
  /** A sign-in started here and not yet finished. */
  pending: SignInKind | null;
  /** The last sign-in failure shown to the person. */
  error: string;
  signIn(kind: SignInKind): Promise<void>;
  cancel(): void;
  close(): void;
  openSettings(): Promise<void>;
}

export const initialWelcome = { pending: null, error: '' } as const;

/** The name up to its first blank; empty when it is empty or starts with one. */
export function firstName(name: string): string {
  return name.split(/\s/, 1)[0] ?? '';
}

export function welcomeStep(account: AccountState | null, pending: SignInKind | null): WelcomeStep {
  if (account?.signed_in) return 'done';
  if (pending) return 'waiting';
  return 'start';
}

export function doneTitle(name: string): string {
  const first = firstName(name);
  return first ? `You're in, ${first}.` : "You're in.";
}

function close(): void {
  invoke('welcome_close').catch((error) => console.error('[Welcome] welcome_close failed:', errorText(error)));
}

export const useWelcomeStore = create<WelcomeState>()((set) => ({
  ...initialWelcome,

  // The core opens the browser and answers only when the sign-in has ended.
  // A failure that mentions "cancelled" follows the person's own Cancel or a
  // decline in the browser and changes nothing here.
  async signIn(kind) {
    set({ pending: kind, error: '' });
    try {
      await invoke('account_sign_in', { create: kind === 'create' });
      set({ pending: null });
    } catch (error) {
      const text = errorText(error);
      if (text.includes('cancelled')) return;
      set({ pending: null, error: text });
    }
  },

  cancel() {
    set({ pending: null });
    invoke('account_cancel_sign_in').catch((error) =>
      console.error('[Welcome] account_cancel_sign_in failed:', errorText(error)),
    );
  },

  close,

  async openSettings() {
    try {
      await invoke('show_settings');
    } catch (error) {
      console.error('[Welcome] show_settings failed:', errorText(error));
      return;
    }
    close();
  },
}));
