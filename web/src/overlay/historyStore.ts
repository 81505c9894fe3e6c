import { create } from 'zustand';
import { errorText, invoke } from '../bridge';
import type { SessionEntry } from './types';

export interface HistoryState {
  sessions: SessionEntry[];
  load(): Promise<void>;
  deleteSession(id: string): Promise<void>;
  clearAll(): Promise<void>;
}

const fail = (cmd: string) => (error: unknown) => console.error(`[History] ${cmd} failed:`, errorText(error));

export const useHistoryStore = create<HistoryState>()((set) => ({
  sessions: [],
  async load() {
    try {
      const sessions = await invoke<SessionEntry[]>('get_history');
      if (Array.isArray(sessions)) set({ sessions });
    } catch (error) {
      fail('get_history')(error);
    }
  },
  async deleteSession(id) {
    try {
      await invoke('delete_session', { id });
      set((s) => ({ sessions: s.sessions.filter((e) => e.id !== id) }));
    } catch (error) {
      fail('delete_session')(error);
    }
  },
  async clearAll() {
    try {
      await invoke('clear_history');
      set({ sessions: [] });
    } catch (error) {
      fail('clear_history')(error);
    }
  },
}));
