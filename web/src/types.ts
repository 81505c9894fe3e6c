/** The account as the core reports it; email and name are empty when signed out. */
export interface AccountState {
  signed_in: boolean;
  email: string;
  name: string;
  server: boolean;
}

/** A newer published version of the program. */
export interface Update {
  version: string;
  notes: string;
}

/** Permission flags of systems that need them; null on the others. */
export interface PermissionStatus {
  accessibility: boolean;
  screen_recording: boolean;
}

/** The SSH target of a remote agent host. */
export interface RemoteHermes {
  host: string;
  port: number;
  user: string;
  key_path: string;
  command: string;
  folder: string;
}

/** The whole settings record as `get_config` answers it. */
export interface AppConfig {
  provider: string;
  ollama_base_url: string;
  openai_api_key: string;
  groq_api_key: string;
  anthropic_api_key: string;
  default_model: string;
  vision_model: string;
  stt_model: string;
  system_prompt: string;
  reversal_threshold: number;
  window_ms: number;
  min_displacement: number;
  cooldown_ms: number;
  capture_radius: number;
  overlay_width: number;
  overlay_height: number;
  enable_tools: boolean;
  allowed_tool_categories: string[];
  always_ask_before_ui_control: boolean;
  max_tool_iterations: number;
  auto_dismiss_short_responses: boolean;
  auto_dismiss_word_threshold: number;
  auto_dismiss_delay_ms: number;
  quick_actions_enabled: boolean;
  history_max_entries: number;
  read_allowed_roots: string[];
  clean_responses: boolean;
  managed_endpoint: string;
  agent: string;
  agent_folder: string;
  hermes_remote: boolean;
  remote: RemoteHermes;
  agent_models: Record<string, string>;
}

export type ControlPhase = 'countdown' | 'running' | 'paused' | 'asking' | 'done' | 'failed' | 'stopped';

/** The status of a computer-control run as the HUD and the control bar see it. */
export interface ControlView {
  phase: ControlPhase;
  epoch: number;
  countdown: number;
  caption: string;
  note: string;
  actions: number;
  limit: number;
  question: { id: number; title: string; detail: string } | null;
  auto: boolean;
  instruction: string;
  agent: string;
  keys: { play: string | null; stop: string | null; allow: string | null; deny: string | null };
  origin: { x: number; y: number; width: number; height: number };
}

/** One finished turn of the overlay's conversation, also sent as history. */
export interface ConversationMessage {
  role: 'user' | 'assistant';
  content: string;
}

/** A tool call of an agent or control run as the overlay shows it. */
export interface ToolCallEntry {
  call_id: string;
  name: string;
  args: Record<string, unknown>;
  risk: string;
  status: 'pending' | 'done' | 'error';
  result?: string;
  duration_ms?: number;
}
