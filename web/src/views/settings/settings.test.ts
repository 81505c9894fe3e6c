import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport, flush, installFake, removeFake } from '../../testing/fakeTransport';
import {
  agentKey,
  agentSlot,
  initialAddress,
  keyCopyCommand,
  keyGenCommand,
  keyPathDisplay,
  shellOf,
  signInLabel,
  stateLabel,
} from './agents';
import {
  amountValid,
  avatarLetter,
  canSendFeedback,
  DEFAULT_REMOTE,
  digitsOnly,
  effectiveAmount,
  fromLoaded,
  isDirty,
  reportMessage,
  SETTINGS_DEFAULTS,
  type AmountChoice,
} from './settingsModel';
import { initialSettings, SAVED_FLAG_MS, useSettingsStore } from './settingsStore';
import { activePreset, SHAKE_SLIDERS } from './shake';

let fake: FakeTransport;
const store = () => useSettingsStore.getState();

// A settings file as the core answers it, with a provider of its own and
// keys in the core's field order.
const stored = {
  provider: 'openai',
  ollama_base_url: 'http://10.0.0.2:11434',
  openai_api_key: 'sk-secret',
  groq_api_key: '',
  anthropic_api_key: '',
  default_model: 'gpt-4o',
  vision_model: 'gpt-4o',
  stt_model: '',
  system_prompt: 'Be brief.',
  reversal_threshold: 9,
  window_ms: 600,
  min_displacement: 30,
  cooldown_ms: 2000,
  capture_radius: 350,
  overlay_width: 440,
  overlay_height: 520,
  enable_tools: false,
  allowed_tool_categories: ['Screen'],
  always_ask_before_ui_control: false,
  max_tool_iterations: 10,
  auto_dismiss_short_responses: false,
  auto_dismiss_word_threshold: 12,
  auto_dismiss_delay_ms: 7000,
  quick_actions_enabled: false,
  history_max_entries: 5,
  read_allowed_roots: ['/home/ada'],
  clean_responses: true,
  managed_endpoint: 'https://example.test/api',
  agent: 'codex',
  agent_folder: '/work',
  hermes_remote: true,
  remote: { host: 'h', port: 2222, user: 'u', key_path: '', command: 'hermes', folder: '/srv' },
  agent_models: { codex: 'o4' },
};

beforeEach(() => {
  fake = installFake();
  fake.label = 'settings';
  useSettingsStore.setState({ ...initialSettings });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  removeFake();
});

describe('loading and saving the settings record', () => {
  it('keeps every loaded key, the provider included', () => {
    expect(fromLoaded(stored)).toEqual(stored);
  });

  it('fills keys the answer lacks from the fallbacks', () => {
    const config = fromLoaded({ agent: 'claude' });
    expect(config.agent).toBe('claude');
    expect(config.remote).toEqual(DEFAULT_REMOTE);
    expect(config.system_prompt).toBe(SETTINGS_DEFAULTS.system_prompt);
    expect(config.provider).toBe('managed');
  });

  it('saves the whole record as stored now plus the edits', async () => {
    fake.replies.set('get_config', { result: stored });
    await store().load();
    expect(isDirty(store().working, store().snapshot)).toBe(false);
    store().change({ clean_responses: false });
    // Changed by hand since the window read the settings.
    const now = { ...stored, provider: 'ollama', ollama_base_url: 'http://10.0.0.9:11434', default_model: 'qwen3' };
    fake.replies.set('get_config', { result: now });
    await store().save();
    const call = fake.calls.find((c) => c.cmd === 'save_config_cmd');
    expect(call?.args).toEqual({ config: { ...now, clean_responses: false } });
    expect(store().snapshot).toEqual({ ...now, clean_responses: false });
    expect(isDirty(store().working, store().snapshot)).toBe(false);
  });

  it('reading again takes the stored values and keeps unsaved edits on top', async () => {
    fake.replies.set('get_config', { result: stored });
    await store().load();
    store().change({ window_ms: 650, system_prompt: 'Mine.' });
    store().change({ system_prompt: stored.system_prompt });
    const now = { ...stored, default_model: 'llama3', window_ms: 500, system_prompt: 'Theirs.' };
    fake.replies.set('get_config', { result: now });
    await store().load();
    expect(store().snapshot).toEqual(now);
    // An edit that was put back is no edit: the stored value shows.
    expect(store().working).toEqual({ ...now, window_ms: 650 });
    expect(isDirty(store().working, store().snapshot)).toBe(true);
  });

  it('does not save when the stored settings cannot be read', async () => {
    fake.replies.set('get_config', { result: stored });
    await store().load();
    store().change({ window_ms: 650 });
    fake.replies.set('get_config', { error: 'The settings could not be read.' });
    await store().save();
    expect(fake.commands()).not.toContain('save_config_cmd');
    expect(isDirty(store().working, store().snapshot)).toBe(true);
  });

  it('is clean again when an edit is put back', async () => {
    fake.replies.set('get_config', { result: stored });
    await store().load();
    store().change({ window_ms: 650 });
    expect(isDirty(store().working, store().snapshot)).toBe(true);
    store().change({ window_ms: 600 });
    expect(isDirty(store().working, store().snapshot)).toBe(false);
  });

  it('stays dirty and shows nothing when the save fails', async () => {
    fake.replies.set('get_config', { result: stored });
    await store().load();
    store().change({ system_prompt: 'x' });
    fake.replies.set('save_config_cmd', { error: 'disk full' });
    await store().save();
    expect(isDirty(store().working, store().snapshot)).toBe(true);
    expect(store().savedFlag).toBe(false);
  });

  it('holds the saved flag for 2 s; an edit clears it', async () => {
    vi.useFakeTimers();
    fake.replies.set('get_config', { result: stored });
    await store().load();
    store().change({ system_prompt: 'x' });
    await store().save();
    expect(store().savedFlag).toBe(true);
    vi.advanceTimersByTime(SAVED_FLAG_MS - 1);
    expect(store().savedFlag).toBe(true);
    vi.advanceTimersByTime(1);
    expect(store().savedFlag).toBe(false);
    await store().save();
    store().change({ system_prompt: 'y' });
    expect(store().savedFlag).toBe(false);
  });

  it('stays unloaded when get_config fails', async () => {
    fake.replies.set('get_config', { error: 'nope' });
    await store().load();
    expect(store().snapshot).toBeNull();
  });

  it('discard returns to the snapshot; save keeps what was sent, not later edits', async () => {
    fake.replies.set('get_config', { result: stored });
    await store().load();
    store().change({ window_ms: 700 });
    fake.replies.set('save_config_cmd', 'hold');
    const saving = store().save();
    await flush();
    store().change({ window_ms: 800 });
    fake.settle('save_config_cmd', { result: null });
    await saving;
    expect(store().snapshot?.window_ms).toBe(700);
    expect(isDirty(store().working, store().snapshot)).toBe(true);
    store().discard();
    expect(store().working.window_ms).toBe(700);
  });

  it('a report switches to Support', () => {
    store().receiveReport('the reply');
    expect(store().section).toBe('support');
    expect(store().report).toBe('the reply');
  });
});

describe('profile and support', () => {
  it.each([
    ['Ada Lovelace', 'ada@example.com', 'A'],
    ['', 'bob@example.com', 'B'],
    ['  ', ' carl@example.com', 'C'],
    ['', '', '?'],
    [undefined, undefined, '?'],
    ['élodie', '', 'É'],
  ])('avatar of %j / %j is %j', (name, email, letter) => {
    expect(avatarLetter(name, email)).toBe(letter);
  });

  it.each([
    [5, '', 5, true],
    [25, '', 25, true],
    ['other', '4', 4, false],
    ['other', '5', 5, true],
    ['other', '500', 500, true],
    ['other', '501', 501, false],
    ['other', '', 0, false],
  ] as [AmountChoice, string, number, boolean][])('amount %j with custom %j is %d, valid %s', (choice, custom, value, valid) => {
    expect(effectiveAmount(choice, custom)).toBe(value);
    expect(amountValid(effectiveAmount(choice, custom))).toBe(valid);
  });

  it.each([
    ['12.5', '125'],
    ['$20', '20'],
    ['1e3', '13'],
    ['٣', ''],
  ])('custom amount %j is typed as %j', (typed, kept) => {
    expect(digitsOnly(typed)).toBe(kept);
  });

  it.each([
    ['abcd   ', true, false],
    ['abcde', true, true],
    ['abcde', false, false],
    ['  abcde  ', true, true],
  ])('feedback %j signed in %s can be sent: %s', (message, signedIn, ok) => {
    expect(canSendFeedback(message, signedIn, false)).toBe(ok);
  });

  it('prefills a reported reply, cut to its first 3500 characters', () => {
    const text = reportMessage('x'.repeat(4000));
    expect(text.startsWith('What is wrong with this reply: \n\nThe reply:\n')).toBe(true);
    expect(text.length).toBe('What is wrong with this reply: \n\nThe reply:\n'.length + 3500);
  });
});

describe('assistant keys and remote host', () => {
  const base = { agent_folder: '/w', hermes_remote: false, remote: DEFAULT_REMOTE };
  it.each([
    ['claude', base, 'claude /w', 'claude'],
    ['hermes', base, 'hermes /w', 'hermes'],
    ['hermes', { ...base, hermes_remote: true }, `hermes ${JSON.stringify(DEFAULT_REMOTE)}`, 'hermes server'],
    ['codex', { ...base, hermes_remote: true }, 'codex /w', 'codex'],
  ])('%s under %j has key %j and slot %j', (agent, config, key, slot) => {
    expect(agentKey(agent, config)).toBe(key);
    expect(agentSlot(agent, config)).toBe(slot);
  });

  it.each([
    [{ ...DEFAULT_REMOTE, host: '203.0.113.10', user: 'ubuntu' }, 'ubuntu@203.0.113.10'],
    [{ ...DEFAULT_REMOTE, host: '203.0.113.10' }, '203.0.113.10'],
    [{ ...DEFAULT_REMOTE, user: 'ubuntu' }, ''],
  ])('address field starts as %j', (remote, address) => {
    expect(initialAddress(remote)).toBe(address);
  });

  it.each([
    ['windows x86_64', 22, 'ubuntu', 'type "$env:USERPROFILE\\.ssh\\nimbrel_hermes.pub" | ssh ubuntu@h.example "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"'],
    ['windows', 2222, '', 'type "$env:USERPROFILE\\.ssh\\nimbrel_hermes.pub" | ssh -p 2222 user@h.example "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"'],
    ['linux x86_64', 22, 'ubuntu', 'cat ~/.ssh/nimbrel_hermes.pub | ssh ubuntu@h.example "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"'],
    ['linux', 2222, '', 'cat ~/.ssh/nimbrel_hermes.pub | ssh -p 2222 user@h.example "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"'],
    [null, 22, 'u', 'cat ~/.ssh/nimbrel_hermes.pub | ssh u@h.example "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"'],
  ])('key-copy command on %j for port %d, user %j', (os, port, user, command) => {
    expect(keyCopyCommand({ ...DEFAULT_REMOTE, host: 'h.example', port, user }, shellOf(os))).toBe(command);
  });

  it.each([
    ['windows x86_64', 'ssh-keygen -t ed25519 -f "$env:USERPROFILE\\.ssh\\nimbrel_hermes"', '%USERPROFILE%\\.ssh\\nimbrel_hermes'],
    ['linux x86_64', 'mkdir -p -m 700 ~/.ssh && ssh-keygen -t ed25519 -f ~/.ssh/nimbrel_hermes', '~/.ssh/nimbrel_hermes'],
  ])('key commands on %j', (os, keygen, keyPath) => {
    expect(keyGenCommand(shellOf(os))).toBe(keygen);
    expect(keyPathDisplay(shellOf(os))).toBe(keyPath);
  });

  it.each([
    ['claude', 'needs_setup', false, 'Sign in with Claude'],
    ['claude', 'ready', false, 'Sign in again'],
    ['claude', 'ready', true, 'Open the page again'],
    ['hermes', 'ready', false, 'Set up Hermes'],
    ['codex', 'problem', false, 'Sign in with ChatGPT'],
  ] as const)('%s in %s (pending %s) offers %j', (agent, state, pending, label) => {
    expect(signInLabel(agent, state, pending)).toBe(label);
  });

  it('labels needs_setup per agent', () => {
    expect(stateLabel('hermes', 'needs_setup')).toBe('Needs setup');
    expect(stateLabel('claude', 'needs_setup')).toBe('Needs sign-in');
  });
});

describe('shake presets', () => {
  it.each([
    [{ reversal_threshold: 3, window_ms: 600, min_displacement: 30 }, 'normal'],
    [{ reversal_threshold: 2, window_ms: 700, min_displacement: 25 }, 'easy'],
    [{ reversal_threshold: 5, window_ms: 500, min_displacement: 40 }, 'firm'],
    [{ reversal_threshold: 3, window_ms: 650, min_displacement: 30 }, null],
  ])('%j is preset %j', (values, preset) => {
    expect(activePreset(values)).toBe(preset);
  });

  it.each([
    ['cooldown_ms', 2000, '2.0 s'],
    ['cooldown_ms', 500, '0.5 s'],
    ['window_ms', 650, '650 ms'],
    ['min_displacement', 35, '35 px'],
    ['reversal_threshold', 9, '9'],
  ])('%s %d shows %j', (key, value, shown) => {
    expect(SHAKE_SLIDERS.find((s) => s.key === key)!.show(value)).toBe(shown);
  });
});
