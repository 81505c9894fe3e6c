import { describe, expect, it } from 'vitest';
import { waitForCommand, type OpenedView, type Reply, viewSession } from './harness';

const ada = { signed_in: true, email: 'ada@example.com', name: 'Ada Lovelace', server: true };
const remote0 = { host: '', port: 22, user: '', key_path: '', command: 'hermes', folder: '' };

// A settings file in the core's field order, with a provider of its own.
const stored = {
  provider: 'openai',
  ollama_base_url: 'http://localhost:11434',
  openai_api_key: 'sk-test-secret',
  groq_api_key: '',
  anthropic_api_key: '',
  default_model: 'gpt-4o',
  vision_model: '',
  stt_model: '',
  system_prompt: 'You are a helpful AI assistant. Be concise and direct.',
  reversal_threshold: 3,
  window_ms: 600,
  min_displacement: 30,
  cooldown_ms: 2000,
  capture_radius: 350,
  overlay_width: 440,
  overlay_height: 520,
  enable_tools: true,
  allowed_tool_categories: ['Screen', 'Clipboard'],
  always_ask_before_ui_control: false,
  max_tool_iterations: 10,
  auto_dismiss_short_responses: true,
  auto_dismiss_word_threshold: 40,
  auto_dismiss_delay_ms: 5000,
  quick_actions_enabled: true,
  history_max_entries: 50,
  read_allowed_roots: ['/home/ada'],
  clean_responses: false,
  managed_endpoint: 'https://example.test/api',
  agent: 'builtin',
  agent_folder: '',
  hermes_remote: false,
  remote: remote0,
  agent_models: {},
};

const ready = { state: 'ready', detail: 'Signed in through Claude Code.', install: [] };

const session = viewSession();
let view: OpenedView | null = null;

async function settings(replies: Record<string, Reply> = {}, config: object = stored) {
  view = await session.open({
    label: 'settings',
    viewport: { width: 700, height: 600 },
    replies: {
      get_config: { result: config },
      account_state: { result: ada },
      update_status: { result: null },
      app_info: { result: { version: '2.0.0', os: 'linux' } },
      mac_permissions: { result: null },
      check_agent: { result: ready },
      agent_models: { result: { current: 'sonnet', options: [{ id: 'sonnet', name: 'Sonnet' }, { id: 'opus', name: 'Opus' }] } },
      ...replies,
    },
  });
  return view;
}

const button = (v: OpenedView, name: string) => v.page.getByRole('button', { name, exact: true });
const lastArgs = async (v: OpenedView, cmd: string) => (await v.calls()).filter((c) => c.cmd === cmd).at(-1)?.args;
const shown = (v: OpenedView, text: string) => v.page.getByText(text, { exact: true }).waitFor({ timeout: 15_000 });

describe('settings window', () => {
  it('shows Loading… until the settings arrive, then the profile', async () => {
    const v = await settings({ get_config: 'hold', update_status: { result: { version: '2.1.0', notes: '' } } });
    await waitForCommand(v, 'get_config');
    await shown(v, 'Loading…');
    await v.settle('get_config', { result: stored });
    await shown(v, 'Ada Lovelace');
    expect(await v.page.getByText('ada@example.com', { exact: true }).count()).toBe(1);
    expect(await v.page.getByText('A', { exact: true }).count()).toBe(1);
    expect(await v.page.getByRole('navigation', { name: 'Settings sections' }).count()).toBe(1);
    expect(await button(v, 'Profile').getAttribute('aria-current')).toBe('page');
    expect(await button(v, 'Close').getAttribute('title')).toBe('Close (Esc)');
    await shown(v, 'Nimbrel 2.1.0 is available.');
    await v.shot('settings-profile');
    await button(v, 'Download').click();
    await waitForCommand(v, 'update_download');
    // The secret key is never put on screen.
    expect(await v.page.content()).not.toContain('sk-test-secret');
  });

  it('shows the e-mail alone and its letter when the account has no name', async () => {
    const v = await settings({ account_state: { result: { ...ada, name: '' } } });
    await shown(v, 'ada@example.com');
    expect(await v.page.getByText('A', { exact: true }).count()).toBe(1);
  });

  it('shows a sign-out failure and keeps the button usable', async () => {
    const v = await settings({ account_sign_out: { error: 'Could not reach the account server.' } });
    await button(v, 'Sign out').click();
    await v.page.getByRole('alert').waitFor({ timeout: 15_000 });
    expect(await v.page.getByRole('alert').innerText()).toBe('Could not reach the account server.');
    expect(await button(v, 'Sign out').isEnabled()).toBe(true);
  });

  it('saves the whole record with the stored provider and reads Saved', async () => {
    const v = await settings();
    await button(v, 'Configuration').click();
    expect(await button(v, 'Save').isDisabled()).toBe(true);
    await v.page.getByText('Show answers only').click();
    await shown(v, 'Unsaved changes');
    // "Saved" shows for two seconds only, which a busy machine can miss
    // between two looks: the page itself notes when an enabled button reads
    // "Saved" with the banner gone.
    await v.page.evaluate(() => {
      const seen = window as unknown as { __savedShown?: boolean };
      seen.__savedShown = false;
      new MutationObserver(() => {
        const saved = [...document.querySelectorAll('button')].some(
          (b) => b.textContent?.trim() === 'Saved' && !b.disabled,
        );
        if (saved && !document.body.textContent?.includes('Unsaved changes')) seen.__savedShown = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await button(v, 'Save').click();
    await waitForCommand(v, 'save_config_cmd');
    expect(await lastArgs(v, 'save_config_cmd')).toEqual({
      config: { ...stored, clean_responses: true },
    });
    await v.page.waitForFunction(() => (window as unknown as { __savedShown?: boolean }).__savedShown === true, null, {
      timeout: 15_000,
    });
  });

  it('shows the settings as stored when shown again and after config-updated; Save keeps what it does not edit', async () => {
    const v = await settings();
    await button(v, 'Configuration').click();
    await v.page.locator('summary', { hasText: 'Fine tune' }).click();
    await v.page.locator('summary', { hasText: 'Advanced' }).last().click();
    const instructions = v.page.getByRole('textbox', { name: 'Instructions for the built-in assistant' });
    expect(await instructions.inputValue()).toBe(stored.system_prompt);

    // Another window saved: the core announces it to every window.
    const fromElsewhere = { ...stored, provider: 'ollama', ollama_base_url: 'http://10.0.0.5:11434', default_model: 'llama3', system_prompt: 'Answer in French.' };
    await v.setReply('get_config', { result: fromElsewhere });
    await v.emit('config-updated', { default_model: 'llama3' });
    await v.page.waitForFunction(
      () => (document.querySelector('textarea') as HTMLTextAreaElement | null)?.value === 'Answer in French.',
      null,
      { timeout: 15_000 },
    );
    expect(await v.page.getByText('Unsaved changes').count()).toBe(0);

    // Hidden, changed by hand, shown again: the page reads the file again.
    const byHand = { ...fromElsewhere, cooldown_ms: 4500 };
    await v.setReply('get_config', { result: byHand });
    const setVisibility = (state: string) =>
      v.page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await setVisibility('hidden');
    await setVisibility('visible');
    await shown(v, '4.5 s');

    // An edit, then a change by hand that no event announces: Save sends the
    // record as stored at that moment plus the edit.
    await v.page.getByText('Show answers only').click();
    const latest = { ...byHand, default_model: 'qwen3' };
    await v.setReply('get_config', { result: latest });
    await button(v, 'Save').click();
    await waitForCommand(v, 'save_config_cmd');
    expect(await lastArgs(v, 'save_config_cmd')).toEqual({ config: { ...latest, clean_responses: true } });
  });

  it('follows presets and sliders, and is clean again when a value is put back', async () => {
    const v = await settings({}, { ...stored, cooldown_ms: 4500 });
    await button(v, 'Configuration').click();
    const normal = button(v, 'Normal');
    expect(await normal.getAttribute('aria-pressed')).toBe('true');
    const summary = v.page.locator('summary', { hasText: 'Fine tune' });
    expect(await summary.innerText()).toBe('Fine tune');
    await summary.click();
    await shown(v, '4.5 s');
    const time = v.page.getByRole('slider', { name: /Time allowed/ });
    await time.focus();
    await v.page.keyboard.press('ArrowRight');
    await shown(v, '650 ms');
    expect(await normal.getAttribute('aria-pressed')).toBe('false');
    expect(await summary.innerText()).toBe('Fine tune (custom)');
    await shown(v, 'Unsaved changes');
    await v.shot('settings-shake-custom');
    await v.page.keyboard.press('ArrowLeft');
    await shown(v, '600 ms');
    expect(await normal.getAttribute('aria-pressed')).toBe('true');
    expect(await v.page.getByText('Unsaved changes').count()).toBe(0);
    await button(v, 'Firmer').click();
    await shown(v, '500 ms');
    await button(v, 'Discard').click();
    expect(await normal.getAttribute('aria-pressed')).toBe('true');
  });

  it('shows a stored value outside a slider range as stored', async () => {
    const v = await settings({}, { ...stored, reversal_threshold: 9 });
    await button(v, 'Configuration').click();
    await v.page.locator('summary', { hasText: 'Fine tune (custom)' }).click();
    await shown(v, '9');
  });

  it('closes on Escape from the feedback field and keeps the text; falls back to hiding itself', async () => {
    const v = await settings({ hide_settings: { error: 'no window' } });
    await button(v, 'Support').click();
    const field = v.page.getByRole('textbox', { name: 'What went wrong?' });
    await field.fill('It froze');
    await v.page.keyboard.press('Escape');
    await waitForCommand(v, 'hide_settings');
    await waitForCommand(v, 'window.hide');
    expect(await field.inputValue()).toBe('It froze');
  });

  it('puts a reported reply into the feedback form and sends it as typed', async () => {
    const v = await settings();
    await button(v, 'Configuration').click();
    const reply = 'r'.repeat(3600);
    await v.emit('report-reply', reply);
    const field = v.page.getByRole('textbox', { name: 'What is on your mind?' });
    await field.waitFor({ timeout: 15_000 });
    const kinds = v.page.getByRole('group', { name: 'What is this about?' });
    expect(await kinds.getByRole('button', { name: 'Other' }).getAttribute('aria-pressed')).toBe('true');
    const text = await field.inputValue();
    expect(text).toBe(`What is wrong with this reply: \n\nThe reply:\n${'r'.repeat(3500)}`);
    await button(v, 'Send').click();
    await waitForCommand(v, 'account_feedback');
    expect(await lastArgs(v, 'account_feedback')).toEqual({ kind: 'other', message: text });
    await shown(v, 'Send another');
    expect(await v.page.getByRole('status').filter({ hasText: 'Thank you. We read every message.' }).count()).toBe(1);
  });

  it('keeps Send disabled for short messages and shows a feedback failure', async () => {
    const v = await settings({ account_feedback: { error: 'The account server is not set up yet.' } });
    await button(v, 'Support').click();
    const field = v.page.getByRole('textbox', { name: 'What went wrong?' });
    expect(await field.getAttribute('placeholder')).toBe('What you did, what you expected, what happened instead');
    await field.fill('abcd    ');
    expect(await button(v, 'Send').isDisabled()).toBe(true);
    await field.fill('abcde');
    await button(v, 'Send').click();
    await v.page.getByRole('alert').waitFor({ timeout: 15_000 });
    expect(await v.page.getByRole('alert').innerText()).toBe('The account server is not set up yet.');
  });

  it('takes only digits for a custom amount and sends cents', async () => {
    const v = await settings();
    await button(v, 'Support').click();
    expect(await button(v, 'Support with $10').isEnabled()).toBe(true);
    await v.page.getByRole('group', { name: 'Amount' }).getByRole('button', { name: 'Other' }).click();
    const amount = v.page.getByRole('textbox', { name: 'Amount in US dollars' });
    await amount.fill('');
    await amount.pressSequentially('12.5');
    expect(await amount.inputValue()).toBe('125');
    await amount.fill('4');
    expect(await button(v, 'Support with $…').isDisabled()).toBe(true);
    await amount.fill('501');
    expect(await button(v, 'Support with $…').isDisabled()).toBe(true);
    await amount.fill('500');
    await v.shot('settings-support');
    await button(v, 'Support with $500').click();
    await waitForCommand(v, 'account_support');
    expect(await lastArgs(v, 'account_support')).toEqual({ amountCents: 50000 });
    await shown(v, 'Nimbrel 2.0.0');
  });
  it('takes the light tokens when the system prefers a light scheme', async () => {
    view = await session.open({
      label: 'settings',
      viewport: { width: 700, height: 600 },
      colorScheme: 'light',
      replies: {
        get_config: { result: stored },
        account_state: { result: ada },
        mac_permissions: { result: null },
        check_agent: { result: ready },
        agent_models: { result: { current: 'sonnet', options: [] } },
      },
    });
    await view.page.getByRole('button', { name: 'Configuration', exact: true }).click();
    await shown(view, 'Answers');
    const panel = await view.page
      .locator('[data-view="settings"]')
      .evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(panel).toBe('oklch(0.992 0.002 250)');
    await view.shot('settings-config-light');
  });
});

describe('assistant picker', () => {
  it('checks agents against the working copy and lists a ready agent\'s models', async () => {
    const v = await settings({}, { ...stored, agent_models: { claude: 'haiku-old' } });
    await button(v, 'Configuration').click();
    await v.page.getByRole('radio', { name: /Claude Code/ }).check();
    await shown(v, 'Signed in through Claude Code.');
    const checks = (await v.calls()).filter((c) => c.cmd === 'check_agent');
    expect(checks.map((c) => c.args.agent).sort()).toEqual(['antigravity', 'claude', 'codex', 'hermes']);
    expect((checks[0].args.config as { provider: string }).provider).toBe('openai');
    const model = v.page.getByRole('combobox', { name: 'Model' });
    await model.waitFor({ timeout: 15_000 });
    expect(await model.inputValue()).toBe('haiku-old');
    expect(await model.locator('option').allInnerTexts()).toEqual(['haiku-old (no longer offered)', 'Sonnet', 'Opus']);
    await shown(v, 'Pick another model, then save.');
    await v.shot('settings-assistant');
    await model.selectOption('opus');
    expect(await v.page.getByText('Pick another model, then save.').count()).toBe(0);
    await button(v, 'Save').click();
    await waitForCommand(v, 'save_config_cmd');
    const saved = (await lastArgs(v, 'save_config_cmd'))?.config as { agent: string; agent_models: object };
    expect(saved.agent).toBe('claude');
    expect(saved.agent_models).toEqual({ claude: 'opus' });
  });

  it('uses cached statuses when the pane comes back', async () => {
    const v = await settings();
    await button(v, 'Configuration').click();
    await waitForCommand(v, 'check_agent', 4);
    await v.page.getByText('Ready').first().waitFor({ timeout: 15_000 });
    await button(v, 'Profile').click();
    await button(v, 'Configuration').click();
    await v.page.getByText('Ready').first().waitFor({ timeout: 15_000 });
    await v.page.waitForTimeout(200);
    expect((await v.commands()).filter((c) => c === 'check_agent').length).toBe(4);
  });

  it('counts only the newest sign-in attempt', async () => {
    const v = await settings(
      {
        check_agent: { result: { state: 'needs_setup', detail: 'Sign in with your Claude account.', install: [] } },
        agent_sign_in: 'hold',
      },
      { ...stored, agent: 'claude' },
    );
    await button(v, 'Configuration').click();
    await button(v, 'Sign in with Claude').click();
    await button(v, 'Open the page again').click();
    await waitForCommand(v, 'agent_sign_in', 2);
    await shown(v, 'Finish signing in in your browser. This updates by itself.');
    await v.settle('agent_sign_in', { error: 'Claude Code did not finish signing in. Try again, or use a terminal.' });
    await v.page.waitForTimeout(200);
    expect(await v.page.getByRole('alert').count()).toBe(0);
    expect(await button(v, 'Open the page again').count()).toBe(1);
    await v.settle('agent_sign_in', { error: 'The sign-in was not finished in time. Try again.' });
    await v.page.getByRole('alert').waitFor({ timeout: 15_000 });
    expect(await v.page.getByRole('alert').innerText()).toBe('The sign-in was not finished in time. Try again. Use a terminal');
    await button(v, 'Use a terminal').click();
    await waitForCommand(v, 'agent_sign_in', 3);
    expect((await lastArgs(v, 'agent_sign_in'))?.terminal).toBe(true);
  });

  it('shows install steps for an agent that is not installed', async () => {
    const v = await settings(
      {
        check_agent: {
          result: {
            state: 'not_installed',
            detail: 'Codex is not installed on this computer.',
            install: [{ command: 'npm install -g @openai/codex', runnable: true }],
          },
        },
      },
      { ...stored, agent: 'codex' },
    );
    await button(v, 'Configuration').click();
    await shown(v, 'npm install -g @openai/codex');
    expect(await button(v, 'Copy command').count()).toBe(1);
    await button(v, 'Install in a new window').click();
    await waitForCommand(v, 'agent_install');
    expect(await lastArgs(v, 'agent_install')).toEqual({ agent: 'codex' });
  });

  it('walks a new remote server through identity and connection', async () => {
    const found = { ...remote0, host: '203.0.113.10', user: 'ubuntu', port: 2222 };
    const v = await settings(
      {
        check_agent: { result: { state: 'needs_setup', detail: 'Fill in your server\'s details.', install: [] } },
        hermes_find: { result: { remote: found, identity: { trusted: false, fingerprints: ['SHA256:abc'] } } },
        hermes_connect: { result: { state: 'no_key', remote: found } },
        // The PowerShell commands are Windows' (the Linux ones: assistant.test.ts).
        app_info: { result: { version: '2.0.0', os: 'windows x86_64' } },
      },
      { ...stored, agent: 'hermes', hermes_remote: true },
    );
    await button(v, 'Configuration').click();
    expect(await button(v, 'A remote server').getAttribute('aria-pressed')).toBe('true');
    const address = v.page.getByRole('textbox', { name: 'Server address' });
    await address.fill('ssh://ubuntu@203.0.113.10:2222');
    await address.press('Enter');
    await shown(v, 'SHA256:abc');
    expect(await lastArgs(v, 'hermes_find')).toEqual({ address: 'ssh://ubuntu@203.0.113.10:2222', current: remote0 });
    expect((await v.commands()).includes('hermes_connect')).toBe(false);
    await button(v, 'This is my server').click();
    await waitForCommand(v, 'hermes_connect');
    expect(await lastArgs(v, 'hermes_trust')).toEqual({ remote: found, fingerprints: ['SHA256:abc'] });
    await shown(
      v,
      'type "$env:USERPROFILE\\.ssh\\nimbrel_hermes.pub" | ssh -p 2222 ubuntu@203.0.113.10 "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"',
    );
    await v.shot('settings-remote-no-key');

    await v.setReply('hermes_find', { result: { remote: found, identity: { trusted: true, fingerprints: ['SHA256:abc'] } } });
    await v.setReply('hermes_connect', { result: { state: 'ready', remote: { ...found, folder: '/home/ubuntu/nimbrel' } } });
    await button(v, 'Connect').click();
    await shown(v, 'Connected to the server. Press Save to keep it.');
    expect(await button(v, 'Set up Hermes').count()).toBe(1);
    await v.page.locator('summary', { hasText: 'Advanced' }).first().click();
    await v.page.getByRole('textbox', { name: 'User name (found for you when empty)' }).fill('root');
    expect(await v.page.getByText('Connected to the server. Press Save to keep it.').count()).toBe(0);
    expect(await button(v, 'Set up Hermes').count()).toBe(0);

    await button(v, 'Remove this server').click();
    await waitForCommand(v, 'hermes_forget');
    expect(await button(v, 'This computer').getAttribute('aria-pressed')).toBe('true');
  });

  it('saves the server the wizard has just connected', async () => {
    const found = { ...remote0, host: '203.0.113.10', user: 'ubuntu', port: 2222 };
    const connected = { ...found, folder: '/home/ubuntu/nimbrel' };
    const v = await settings(
      {
        check_agent: { result: { state: 'needs_setup', detail: 'Fill in your server\'s details.', install: [] } },
        hermes_find: { result: { remote: found, identity: { trusted: true, fingerprints: ['SHA256:abc'] } } },
        hermes_connect: { result: { state: 'ready', remote: connected } },
      },
      { ...stored, agent: 'hermes', hermes_remote: true },
    );
    await button(v, 'Configuration').click();
    const address = v.page.getByRole('textbox', { name: 'Server address' });
    await address.fill('ubuntu@203.0.113.10:2222');
    await address.press('Enter');
    await shown(v, 'Connected to the server. Press Save to keep it.');
    expect(await lastArgs(v, 'hermes_connect')).toEqual({ remote: found });
    await button(v, 'Save').click();
    await waitForCommand(v, 'save_config_cmd');
    // The whole record goes out with the server as connected, its folder included.
    expect(await lastArgs(v, 'save_config_cmd')).toEqual({
      config: { ...stored, agent: 'hermes', hermes_remote: true, remote: connected },
    });
  });
});
