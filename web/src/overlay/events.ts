import { useEffect } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { subscribeWhileMounted } from '../hooks/subscription';
import { AGENT_ENTRY_ID, hasOpenConversation, useOverlayStore } from './store';
import type { ApprovalRequest, ShakeContext, ToolCallEntry } from './types';

const TAG = '[useShakeOverlay]';

function obj(payload: unknown): Record<string, unknown> {
  return payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : value == null ? '' : String(value);
}

/** The ten events that drive an exchange, and what each does to the store. */
export const OVERLAY_EVENTS: Record<string, (payload: unknown) => void> = {
  'shake-detected': () => {
    console.log(`${TAG} shake-detected`);
    const s = useOverlayStore.getState();
    if (hasOpenConversation(s)) {
      s.setContext(null);
    } else {
      s.reset();
      s.setStatus('idle');
      s.setMode('chip');
    }
  },
  'context-ready': (payload) => {
    const context = payload as ShakeContext;
    console.log(`${TAG} context-ready:`, obj(payload).content_type);
    const s = useOverlayStore.getState();
    const open = hasOpenConversation(s);
    s.setContext(context);
    if (!open) {
      const actions = obj(payload).quick_actions;
      s.setMode(Array.isArray(actions) && actions.length > 0 ? 'chip' : 'ask');
    }
  },
  'ai-chunk': (payload) => {
    const chunk = text(payload);
    console.log(`${TAG} ai-chunk, len:`, chunk.length);
    const s = useOverlayStore.getState();
    if (s.status !== 'streaming') s.setStatus('streaming');
    s.appendChunk(chunk);
  },
  'ai-done': () => {
    console.log(`${TAG} ai-done`);
    const s = useOverlayStore.getState();
    s.updateToolCall(AGENT_ENTRY_ID, { status: 'done' });
    s.finalizeResponse();
    s.setStatus('done');
  },
  'ai-error': (payload) => {
    const message = text(payload);
    console.log(`${TAG} ai-error:`, message);
    const s = useOverlayStore.getState();
    s.setStatus('error');
    s.appendChunk(`\n\n**Error:** ${message}`);
  },
  'agent-status': (payload) => {
    const p = obj(payload);
    console.log(`${TAG} agent-status`, p.mode);
    if (p.mode !== 'agent') return;
    const model = text(p.model);
    useOverlayStore.getState().addToolCall({
      call_id: AGENT_ENTRY_ID,
      name: model ? `agent mode \u00b7 ${model}` : 'agent mode',
      args: {},
      risk: 'safe',
      status: 'pending',
    });
  },
  'tool-calling': (payload) => {
    const p = obj(payload);
    console.log(`${TAG} tool-calling`, p.name);
    const s = useOverlayStore.getState();
    s.updateToolCall(AGENT_ENTRY_ID, { status: 'done' });
    s.addToolCall({ ...(p as unknown as ToolCallEntry), status: 'pending' });
    s.setStatus('thinking');
  },
  'tool-result': (payload) => {
    const p = obj(payload);
    console.log(`${TAG} tool-result`, p.name, p.success);
    const fields: Partial<ToolCallEntry> = { status: p.success === true ? 'done' : 'error' };
    if (p.success === true && typeof p.result === 'string') fields.result = p.result;
    if (typeof p.duration_ms === 'number') fields.duration_ms = p.duration_ms;
    useOverlayStore.getState().updateToolCall(text(p.call_id), fields);
  },
  'approval-required': (payload) => {
    console.log(`${TAG} approval-required`, obj(payload).tool);
    useOverlayStore.getState().setApproval(payload as ApprovalRequest);
  },
  'agent-clear-preamble': () => {
    console.log(`${TAG} agent-clear-preamble`);
    const s = useOverlayStore.getState();
    s.clearResponse();
    s.setStatus('thinking');
  },
};

/** Binds the overlay store to the core's events for the life of the view. */
export function useShakeOverlay() {
  useEffect(() => {
    const subs = Object.entries(OVERLAY_EVENTS).map(([name, handle]) =>
      subscribeWhileMounted(name, (e) => handle(e.payload), { tag: '[Overlay]' }),
    );
    return () => subs.forEach((s) => s.cancel());
  }, []);
  return useOverlayStore(
    useShallow((s) => ({
      status: s.status,
      mode: s.mode,
      hasResponse: s.response !== '',
      conversationMessages: s.conversationMessages,
      context: s.context,
      model: s.model,
      toolCalls: s.toolCalls,
      approval: s.approval,
      clearResponse: s.clearResponse,
    })),
  );
}
