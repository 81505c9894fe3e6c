import type { ConversationMessage, ToolCallEntry } from '../types';

export type { ConversationMessage, ToolCallEntry };

export type OverlayStatus = 'idle' | 'thinking' | 'streaming' | 'done' | 'error';
export type OverlayMode = 'chip' | 'ask' | 'act';

export interface AppContext {
  app_name?: string | null;
  browser_url?: string | null;
  file_path?: string | null;
}

export interface QuickAction {
  label: string;
  prompt: string;
}

export interface EntityAction {
  label: string;
  tool: string;
  args: Record<string, unknown>;
}

export interface DetectedEntity {
  type: string;
  value: string;
  actions: EntityAction[];
}

/** The context-ready payload, kept exactly as received. */
export interface ShakeContext {
  selected_text?: string | null;
  screenshot_b64?: string | null;
  window_title?: string | null;
  app_context?: AppContext | null;
  content_type?: string;
  quick_actions?: QuickAction[];
  entity?: DetectedEntity | null;
  [key: string]: unknown;
}

/** The approval-required payload, kept exactly as received. */
export interface ApprovalRequest {
  call_id: string;
  tool: string;
  args: Record<string, unknown>;
  description: string;
  risk_level?: string;
  [key: string]: unknown;
}

/** A stored conversation as the history commands answer it. */
export interface SessionEntry {
  id: string;
  timestamp: string;
  content_type: string;
  context_preview: string;
  query: string;
  response: string;
  tool_calls: unknown[];
}

/** The settings keys the overlay reads. */
export interface OverlaySettings {
  default_model?: string;
  agent?: string;
  quick_actions_enabled?: boolean;
  clean_responses?: boolean;
  [key: string]: unknown;
}
