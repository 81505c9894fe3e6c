import { create } from 'zustand';
import type {
  ApprovalRequest,
  ConversationMessage,
  OverlayMode,
  OverlayStatus,
  ShakeContext,
  ToolCallEntry,
} from './types';

export interface OverlayState {
  status: OverlayStatus;
  mode: OverlayMode;
  response: string;
  conversationMessages: ConversationMessage[];
  context: ShakeContext | null;
  model: string;
  toolCalls: ToolCallEntry[];
  approval: ApprovalRequest | null;

  reset(): void;
  setStatus(status: OverlayStatus): void;
  setMode(mode: OverlayMode): void;
  setContext(context: ShakeContext | null): void;
  setModel(model: string): void;
  appendChunk(text: string): void;
  clearResponse(): void;
  addUserMessage(text: string): void;
  finalizeResponse(): void;
  loadSession(answer: string, query: string): void;
  addToolCall(entry: ToolCallEntry): void;
  updateToolCall(callId: string, fields: Partial<ToolCallEntry>): void;
  setApproval(approval: ApprovalRequest | null): void;
}

/** The id of the entry that stands for a running tool-calling agent. */
export const AGENT_ENTRY_ID = '__agent__';

export const initialOverlay = {
  status: 'idle' as OverlayStatus,
  mode: 'chip' as OverlayMode,
  response: '',
  conversationMessages: [] as ConversationMessage[],
  context: null as ShakeContext | null,
  model: '',
  toolCalls: [] as ToolCallEntry[],
  approval: null as ApprovalRequest | null,
};

export const useOverlayStore = create<OverlayState>()((set) => ({
  ...initialOverlay,
  reset: () =>
    set({
      status: 'idle',
      mode: 'chip',
      response: '',
      conversationMessages: [],
      context: null,
      toolCalls: [],
      approval: null,
    }),
  setStatus: (status) => set({ status }),
  setMode: (mode) => set({ mode }),
  setContext: (context) => set({ context }),
  setModel: (model) => set({ model }),
  appendChunk: (text) => set((s) => ({ response: s.response + text })),
  clearResponse: () => set({ response: '' }),
  addUserMessage: (text) =>
    set((s) => ({ conversationMessages: [...s.conversationMessages, { role: 'user', content: text }] })),
  finalizeResponse: () =>
    set((s) =>
      s.response
        ? { conversationMessages: [...s.conversationMessages, { role: 'assistant', content: s.response }], response: '' }
        : s,
    ),
  loadSession: (answer) =>
    set({
      conversationMessages: [{ role: 'assistant', content: answer }],
      response: '',
      status: 'done',
      mode: 'ask',
      toolCalls: [],
      approval: null,
    }),
  addToolCall: (entry) => set((s) => ({ toolCalls: [...s.toolCalls, entry] })),
  updateToolCall: (callId, fields) =>
    set((s) =>
      s.toolCalls.some((t) => t.call_id === callId)
        ? { toolCalls: s.toolCalls.map((t) => (t.call_id === callId ? { ...t, ...fields } : t)) }
        : s,
    ),
  setApproval: (approval) => set({ approval }),
}));

/** True when an exchange has started: a turn, streamed text, or a question in flight. */
export function hasOpenConversation(s: Pick<OverlayState, 'conversationMessages' | 'response' | 'status'> = useOverlayStore.getState()): boolean {
  return s.conversationMessages.length > 0 || s.response !== '' || s.status === 'thinking' || s.status === 'streaming';
}
