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
  /**
   * How long the page took to show the last change of `response` (in ms):
   * streamed text is then added at most every STREAM_RENDER_INTERVAL_MS or
   * twice that time, whichever is longer.
   */
  noteShowCost(ms: number): void;
  clearResponse(): void;
  addUserMessage(text: string): void;
  finalizeResponse(): void;
  loadSession(answer: string, query: string): void;
  addToolCall(entry: ToolCallEntry): void;
  updateToolCall(callId: string, fields: Partial<ToolCallEntry>): void;
  setApproval(approval: ApprovalRequest | null): void;
}

/**
 * While an answer streams, its text is added to `response` at most this
 * often: the chunks that come in between are gathered and added together.
 * Each change of `response` costs the page a few milliseconds whatever it
 * adds (rendering the growing block, style, layout, painting), so the
 * interval bounds the page's share of the time while text streams in.
 */
export const STREAM_RENDER_INTERVAL_MS = 150;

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

export const useOverlayStore = create<OverlayState>()((set, get) => {
  // Streamed text not yet in `response`, the timer that adds it, and when
  // text was last added.
  let pending = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  let added = -Infinity;
  let cost = 0;
  const drop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    pending = '';
  };
  const addPending = () => {
    const text = pending;
    drop();
    added = performance.now();
    if (text) set((s) => ({ response: s.response + text }));
  };
  return {
    ...initialOverlay,
    reset: () => {
      drop();
      cost = 0;
      set({
        status: 'idle',
        mode: 'chip',
        response: '',
        conversationMessages: [],
        context: null,
        toolCalls: [],
        approval: null,
      });
    },
    setStatus: (status) => {
      if (status !== 'streaming') addPending();
      set({ status });
    },
    setMode: (mode) => set({ mode }),
    setContext: (context) => set({ context }),
    setModel: (model) => set({ model }),
    // The first text of an answer, and any text added while none streams,
    // shows at once; streamed text at most every STREAM_RENDER_INTERVAL_MS.
    appendChunk: (text) => {
      pending += text;
      const { status, response } = get();
      const wait = added + Math.max(STREAM_RENDER_INTERVAL_MS, 2 * cost) - performance.now();
      if (status !== 'streaming' || response === '' || wait <= 0) addPending();
      else timer ??= setTimeout(addPending, wait);
    },
    noteShowCost: (ms) => {
      cost = ms;
    },
    clearResponse: () => {
      drop();
      set({ response: '' });
    },
    addUserMessage: (text) =>
      set((s) => ({ conversationMessages: [...s.conversationMessages, { role: 'user', content: text }] })),
    finalizeResponse: () => {
      addPending();
      set((s) =>
        s.response
          ? { conversationMessages: [...s.conversationMessages, { role: 'assistant', content: s.response }], response: '' }
          : s,
      );
    },
    loadSession: (answer) => {
      drop();
      set({
        conversationMessages: [{ role: 'assistant', content: answer }],
        response: '',
        status: 'done',
        mode: 'ask',
        toolCalls: [],
        approval: null,
      });
    },
    addToolCall: (entry) => set((s) => ({ toolCalls: [...s.toolCalls, entry] })),
    updateToolCall: (callId, fields) =>
      set((s) =>
        s.toolCalls.some((t) => t.call_id === callId)
          ? { toolCalls: s.toolCalls.map((t) => (t.call_id === callId ? { ...t, ...fields } : t)) }
          : s,
      ),
    setApproval: (approval) => set({ approval }),
  };
});

/** True when an exchange has started: a turn, streamed text, or a question in flight. */
export function hasOpenConversation(s: Pick<OverlayState, 'conversationMessages' | 'response' | 'status'> = useOverlayStore.getState()): boolean {
  return s.conversationMessages.length > 0 || s.response !== '' || s.status === 'thinking' || s.status === 'streaming';
}
