import type { AppConfig, RemoteHermes } from '../../types';

export const AGENT_IDS = ['claude', 'codex', 'antigravity', 'hermes'] as const;
export type AgentId = (typeof AGENT_IDS)[number];
export const ASSISTANT_CHOICES = ['builtin', ...AGENT_IDS] as const;

export const AGENT_DISPLAY_NAMES: Record<string, string> = {
  builtin: 'Nimbrel',
  claude: 'Claude Code',
  codex: 'Codex',
  antigravity: 'Antigravity',
  hermes: 'Hermes',
};

export type AgentState = 'not_installed' | 'needs_setup' | 'ready' | 'problem';

export const AGENT_STATE_LABELS: Record<AgentState, string> = {
  not_installed: 'Not installed',
  needs_setup: 'Needs sign-in',
  ready: 'Ready',
  problem: 'Problem',
};

export const AGENT_SIGN_IN_LABELS: Record<AgentId, string> = {
  claude: 'Sign in with Claude',
  codex: 'Sign in with ChatGPT',
  antigravity: 'Sign in with Google',
  hermes: 'Set up Hermes',
};

export const AGENT_SIGN_IN_NOTES: Record<AgentId, string> = {
  claude:
    'Sign-in happens in your browser, through Claude Code. Nimbrel never sees your password, and usage counts against your own plan.',
  codex: 'Sign-in happens inside Codex, in your browser. Nimbrel never sees your password.',
  antigravity: 'Sign-in happens inside Antigravity. Nimbrel never sees your password.',
  hermes: 'Hermes uses whichever AI provider you set up inside it.',
};

export const BROWSER_SIGN_IN_AGENTS: readonly string[] = ['claude', 'codex'];
export const STATUS_CACHE_TTL_MS = 300_000;

export const KEY_PATH_PS = '"$env:USERPROFILE\\.ssh\\nimbrel_hermes"';
export const KEY_PATH_PUB_PS = '"$env:USERPROFILE\\.ssh\\nimbrel_hermes.pub"';
export const KEY_PATH_DISPLAY = '%USERPROFILE%\\.ssh\\nimbrel_hermes';
export const KEY_PATH_POSIX = '~/.ssh/nimbrel_hermes';
export const HOST_KEY_COMMAND = 'ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub';

export interface InstallStep {
  command: string;
  runnable: boolean;
}
export interface AgentStatus {
  state: AgentState;
  detail: string;
  install: InstallStep[];
}
export interface AgentModels {
  current: string;
  options: { id: string; name: string }[];
}
export interface RemoteLookup {
  remote: RemoteHermes;
  identity: { trusted: boolean; fingerprints: string[] };
}
export interface HermesConnection {
  state: 'ready' | 'no_key' | 'no_hermes';
  remote: RemoteHermes;
}

type AgentSettings = Pick<AppConfig, 'hermes_remote' | 'remote' | 'agent_folder'>;

/** Names an agent together with the settings that change what it is. */
export function agentKey(agent: string, config: AgentSettings): string {
  if (agent === 'hermes' && config.hermes_remote) return `hermes ${JSON.stringify(config.remote)}`;
  return `${agent} ${config.agent_folder}`;
}

/** Where an agent's status is shown; local and remote Hermes are apart. */
export function agentSlot(agent: string, config: Pick<AppConfig, 'hermes_remote'>): string {
  return agent === 'hermes' && config.hermes_remote ? 'hermes server' : agent;
}

export function stateLabel(agent: string, state: AgentState): string {
  if (agent === 'hermes' && state === 'needs_setup') return 'Needs setup';
  return AGENT_STATE_LABELS[state] ?? state;
}

/** The sign-in button's text, given whether this agent's browser sign-in is pending. */
export function signInLabel(agent: AgentId, state: AgentState, pending: boolean): string {
  if (pending) return 'Open the page again';
  if (state === 'ready' && agent !== 'hermes') return 'Sign in again';
  return AGENT_SIGN_IN_LABELS[agent];
}

export interface CachedStatus {
  key: string;
  report: AgentStatus;
  at: number;
}

/** Statuses by slot, for the life of the page. */
export const agentStatusCache = new Map<string, CachedStatus>();
/** Model lists by agent key, for the life of the page; failures are not kept. */
export const agentModelCache = new Map<string, AgentModels>();

let modelCacheRound = 0;
const modelCacheListeners = new Set<() => void>();

/**
 * Drops an agent's model list so that it is read again, also by a picker that
 * is not on screen now: every model field shown later, or shown now, asks anew.
 */
export function forgetAgentModels(key: string): void {
  agentModelCache.delete(key);
  modelCacheRound += 1;
  for (const listener of [...modelCacheListeners]) listener();
}

/** For useSyncExternalStore: the number of lists forgotten so far. */
export const modelCacheVersion = (): number => modelCacheRound;
export function onModelCacheChange(listener: () => void): () => void {
  modelCacheListeners.add(listener);
  return () => modelCacheListeners.delete(listener);
}

/** The address field's first text: user@host, the host alone, or empty. */
export function initialAddress(remote: RemoteHermes): string {
  if (remote.user && remote.host) return `${remote.user}@${remote.host}`;
  return remote.host ?? '';
}

/**
 * The commands a person runs where this computer's OS lives: PowerShell on
 * Windows (`app_info`'s `os` begins with "windows"), a POSIX shell elsewhere.
 */
export type Shell = 'powershell' | 'posix';
export function shellOf(os: string | null | undefined): Shell {
  return os?.toLowerCase().startsWith('windows') ? 'powershell' : 'posix';
}

/** The command that appends this computer's public key on the server. */
export function keyCopyCommand(remote: RemoteHermes, shell: Shell): string {
  const port = remote.port === 22 ? '' : `-p ${remote.port} `;
  const target = `${remote.user || 'user'}@${remote.host}`;
  const copy = shell === 'powershell' ? `type ${KEY_PATH_PUB_PS}` : `cat ${KEY_PATH_POSIX}.pub`;
  return `${copy} | ssh ${port}${target} "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"`;
}

/** The command that makes the key; on POSIX it first makes ~/.ssh, which a home that never used ssh lacks. */
export function keyGenCommand(shell: Shell): string {
  if (shell === 'powershell') return `ssh-keygen -t ed25519 -f ${KEY_PATH_PS}`;
  return `mkdir -p -m 700 ~/.ssh && ssh-keygen -t ed25519 -f ${KEY_PATH_POSIX}`;
}

/** The key file as the user enters it in Advanced. */
export function keyPathDisplay(shell: Shell): string {
  return shell === 'powershell' ? KEY_PATH_DISPLAY : KEY_PATH_POSIX;
}
