import type { AppConfig, RemoteHermes } from '../../types';

export type SectionId = 'profile' | 'config' | 'support';

export const SETTINGS_SECTIONS: { id: SectionId; label: string }[] = [
  { id: 'profile', label: 'Profile' },
  { id: 'config', label: 'Configuration' },
  { id: 'support', label: 'Support' },
];

/** The managed service's default address; configuration of the maker's service. */
export const MANAGED_ENDPOINT_DEFAULT = 'https://nimbrel.app/api';
/** Where people write to the maker. */
export const SUPPORT_EMAIL = 'support@nimbrel.app';

export const DEFAULT_REMOTE: RemoteHermes = {
  host: '',
  port: 22,
  user: '',
  key_path: '',
  command: 'hermes',
  folder: '',
};

/** Fallback values, one per settings key but `provider` (see `fromLoaded`). */
export const SETTINGS_DEFAULTS: Omit<AppConfig, 'provider'> = {
  ollama_base_url: 'http://localhost:11434',
  openai_api_key: '',
  groq_api_key: '',
  anthropic_api_key: '',
  default_model: '',
  vision_model: '',
  stt_model: '',
  system_prompt: 'You are a helpful AI assistant. Be concise and direct.',
  reversal_threshold: 3,
  window_ms: 600,
  min_displacement: 30,
  cooldown_ms: 2000,
  capture_radius: 350,
  overlay_width: 440,
  overlay_height: 380,
  enable_tools: true,
  allowed_tool_categories: ['Screen', 'Clipboard', 'FileRead', 'FileWrite', 'Browser', 'Shell', 'UIControl'],
  always_ask_before_ui_control: true,
  max_tool_iterations: 6,
  auto_dismiss_short_responses: true,
  auto_dismiss_word_threshold: 40,
  auto_dismiss_delay_ms: 5000,
  quick_actions_enabled: true,
  history_max_entries: 50,
  read_allowed_roots: [],
  clean_responses: false,
  managed_endpoint: MANAGED_ENDPOINT_DEFAULT,
  agent: 'builtin',
  agent_folder: '',
  hermes_remote: false,
  remote: DEFAULT_REMOTE,
  agent_models: {},
};

/**
 * The loaded settings laid over the fallbacks. The stored provider is kept (no
 * control here edits it); the managed service stands in only when it is absent.
 */
export function fromLoaded(answer: unknown): AppConfig {
  const loaded = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  return { ...SETTINGS_DEFAULTS, provider: 'managed', ...(loaded as Partial<AppConfig>) } as AppConfig;
}

/** Plain text comparison, so key order counts. */
export function isDirty(working: AppConfig, snapshot: AppConfig | null): boolean {
  return snapshot !== null && JSON.stringify(working) !== JSON.stringify(snapshot);
}

/** The keys whose values in `working` differ from `base`: the window's edits. */
export function editsOf(working: AppConfig, base: AppConfig | null): Partial<AppConfig> {
  if (base === null) return {};
  const edits: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(working)) {
    if (JSON.stringify(value) !== JSON.stringify((base as unknown as Record<string, unknown>)[key])) edits[key] = value;
  }
  return edits as Partial<AppConfig>;
}

// ---- Profile ----

/** The avatar's letter: first character of the trimmed name, else e-mail; "?" when both are empty. */
export function avatarLetter(name: string | undefined, email: string | undefined): string {
  const source = [name, email].map((v) => (v ?? '').trim()).find((v) => v !== '');
  if (!source) return '?';
  return Array.from(source)[0].toUpperCase();
}

// ---- Support ----

export const FEEDBACK_KINDS = [
  { id: 'bug', label: 'Bug' },
  { id: 'idea', label: 'Idea' },
  { id: 'other', label: 'Other' },
] as const;
export type FeedbackKind = (typeof FEEDBACK_KINDS)[number]['id'];

export const FEEDBACK_LABELS: Record<FeedbackKind, string> = {
  bug: 'What went wrong?',
  idea: 'What would you like to see?',
  other: 'What is on your mind?',
};

export const FEEDBACK_MAX = 4000;
export const REPORT_MAX = 3500;
export const SUPPORT_AMOUNTS = [5, 10, 25] as const;
export type AmountChoice = (typeof SUPPORT_AMOUNTS)[number] | 'other';

export function canSendFeedback(message: string, signedIn: boolean, sending: boolean): boolean {
  return signedIn && !sending && message.trim().length >= 5;
}

/** The feedback text prefilled from a reply the person reported. */
export function reportMessage(report: string): string {
  return `What is wrong with this reply: \n\nThe reply:\n${Array.from(report).slice(0, REPORT_MAX).join('')}`;
}

/** Keeps only the digits 0-9 of the custom amount. */
export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, '');
}

export function effectiveAmount(choice: AmountChoice, custom: string): number {
  if (choice !== 'other') return choice;
  const n = custom === '' ? 0 : Math.floor(Number(custom));
  return n;
}

export function amountValid(amount: number): boolean {
  return Number.isFinite(amount) && amount >= 5 && amount <= 500;
}
