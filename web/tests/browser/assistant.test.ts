// The assistant picker in Chromium: a model list read again after "Check
// again" wherever the picker is meanwhile, and the remote-server key commands
// for this computer's shell, run in bash against a real sshd on 127.0.0.1.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, copyFileSync, statSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { waitForCommand, type OpenedView, type Reply, viewSession } from './harness';

const ada = { signed_in: true, email: 'ada@example.com', name: 'Ada Lovelace', server: true };
const remote0 = { host: '', port: 22, user: '', key_path: '', command: 'hermes', folder: '' };
const ready = { state: 'ready', detail: 'Signed in through Claude Code.', install: [] };
const oldModels = { current: 'sonnet', options: [{ id: 'sonnet', name: 'Sonnet' }, { id: 'opus', name: 'Opus' }] };
const newModels = { current: 'sonnet', options: [{ id: 'sonnet', name: 'Sonnet' }, { id: 'fable', name: 'Fable' }] };

const session = viewSession();

async function settings(replies: Record<string, Reply>, config: object): Promise<OpenedView> {
  return session.open({
    label: 'settings',
    viewport: { width: 700, height: 700 },
    replies: {
      get_config: { result: { agent: 'builtin', hermes_remote: false, remote: remote0, agent_models: {}, ...config } },
      account_state: { result: ada },
      update_status: { result: null },
      app_info: { result: { version: '2.0.0', os: 'linux' } },
      mac_permissions: { result: null },
      check_agent: { result: ready },
      agent_models: { result: oldModels },
      ...replies,
    },
  });
}

const button = (v: OpenedView, name: string) => v.page.getByRole('button', { name, exact: true });
const count = async (v: OpenedView, cmd: string) => (await v.commands()).filter((c) => c === cmd).length;
const modelNames = (v: OpenedView) => v.page.getByRole('combobox', { name: 'Model' }).locator('option').allInnerTexts();

async function showsModels(v: OpenedView, names: string[]) {
  await v.page.waitForFunction(
    (want) => {
      const select = [...document.querySelectorAll('label')].find((l) => l.textContent?.startsWith('Model'));
      const options = [...(select?.querySelectorAll('option') ?? [])].map((o) => o.textContent);
      return JSON.stringify(options) === JSON.stringify(want);
    },
    names,
    { timeout: 15_000 },
  );
}

describe('model list after "Check again"', () => {
  // Both orders: the check answers while Profile is shown, or after the
  // picker came back with the old list.
  it.each([['while the picker is away'], ['after the picker came back']])(
    'reads the models again when the answer arrives %s',
    async (when) => {
      const v = await settings({}, { agent: 'claude' });
      await button(v, 'Configuration').click();
      await showsModels(v, ['Sonnet', 'Opus']);
      expect(await count(v, 'agent_models')).toBe(1);

      await v.setReply('check_agent', 'hold');
      await v.setReply('agent_models', { result: newModels });
      await button(v, 'Check again').click();
      await waitForCommand(v, 'check_agent', 5);
      await button(v, 'Profile').click();
      await v.page.getByText('Ada Lovelace', { exact: true }).waitFor({ timeout: 15_000 });
      if (when === 'while the picker is away') {
        await v.settle('check_agent', { result: ready });
        await button(v, 'Configuration').click();
      } else {
        await button(v, 'Configuration').click();
        await showsModels(v, ['Sonnet', 'Opus']);
        await v.settle('check_agent', { result: ready });
      }
      await showsModels(v, ['Sonnet', 'Fable']);
      expect(await count(v, 'agent_models')).toBe(2);
      expect(await modelNames(v)).toEqual(['Sonnet', 'Fable']);
    },
  );
});

// ---- a real sshd on 127.0.0.1 ----

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (address && typeof address === 'object' ? ok(address.port) : fail(new Error('no port'))));
    });
  });
}

function accepts(port: number): Promise<boolean> {
  return new Promise((ok) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      ok(true);
    });
    socket.once('error', () => ok(false));
  });
}

function run(argv: string[], options: { env?: NodeJS.ProcessEnv; input?: string } = {}) {
  const done = spawnSync(argv[0], argv.slice(1), { env: options.env, input: options.input ?? '', encoding: 'utf8' });
  return { code: done.status, out: done.stdout, err: done.stderr };
}

const user = () => run(['id', '-un']).out.trim();

describe('remote server key commands', () => {
  let dir = '';
  let port = 0;
  let sshd: ChildProcess | null = null;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'nimbrel-keys-'));
    const remoteHome = join(dir, 'server-home');
    mkdirSync(remoteHome);
    for (const name of ['host', 'helper']) {
      expect(run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', join(dir, name)]).code).toBe(0);
    }
    // The key that stands in for the server password the user types while
    // copying: only the copy command's ssh uses it.
    copyFileSync(join(dir, 'helper.pub'), join(dir, 'helper_keys'));
    port = await freePort();
    // The session's HOME is a folder of the test's own, so the remote part of
    // the copy command ("~/.ssh/authorized_keys") lands there.
    writeFileSync(
      join(dir, 'sshd_config'),
      [
        `Port ${port}`,
        'ListenAddress 127.0.0.1',
        `HostKey ${join(dir, 'host')}`,
        `PidFile ${join(dir, 'sshd.pid')}`,
        `AuthorizedKeysFile ${join(remoteHome, '.ssh', 'authorized_keys')} ${join(dir, 'helper_keys')}`,
        `SetEnv HOME=${remoteHome}`,
        'StrictModes no',
        'UsePAM no',
        'PasswordAuthentication no',
        'KbdInteractiveAuthentication no',
        'PermitRootLogin prohibit-password',
        'LogLevel ERROR',
        '',
      ].join('\n'),
    );
    try {
      mkdirSync('/run/sshd', { recursive: true }); // sshd's privilege separation folder
    } catch {
      // not ours to make: sshd says so if it needs it
    }
    sshd = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(dir, 'sshd_config')], { stdio: 'ignore' });
    for (let i = 0; i < 500 && !(await accepts(port)); i++) await new Promise((ok) => setTimeout(ok, 10));
    expect(await accepts(port)).toBe(true);
  });

  afterAll(() => {
    sshd?.kill('SIGKILL');
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('shows POSIX commands on Linux that make the key and install it on the server', async () => {
    const found = { ...remote0, host: '127.0.0.1', port, user: user() };
    const v = await settings(
      {
        check_agent: { result: { state: 'needs_setup', detail: "Fill in your server's details.", install: [] } },
        hermes_find: { result: { remote: found, identity: { trusted: true, fingerprints: ['ED25519 SHA256:x'] } } },
        hermes_connect: { result: { state: 'no_key', remote: found } },
      },
      { agent: 'hermes', hermes_remote: true },
    );
    await button(v, 'Configuration').click();
    const address = v.page.getByRole('textbox', { name: 'Server address' });
    await address.fill(`${found.user}@127.0.0.1:${port}`);
    await address.press('Enter');
    const keygenText = 'mkdir -p -m 700 ~/.ssh && ssh-keygen -t ed25519 -f ~/.ssh/nimbrel_hermes';
    const boxes = v.page.locator('code', { hasText: /^(mkdir -p -m 700 ~\/\.ssh && ssh-keygen -t|cat )/ });
    await v.page.getByText(keygenText, { exact: true }).waitFor({ timeout: 15_000 });
    const [keygen, copy] = await boxes.allInnerTexts();
    expect(keygen).toBe(keygenText);
    expect(copy).toBe(
      `cat ~/.ssh/nimbrel_hermes.pub | ssh -p ${port} ${found.user}@127.0.0.1 "mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys"`,
    );
    const hint = await v.page.getByRole('status').filter({ hasText: 'did not accept a key' }).innerText();
    expect(hint).toContain('Otherwise run these once in a terminal (the server password is typed only into that window)');
    expect(hint).not.toContain('PowerShell');
    expect(await v.page.locator('code', { hasText: /^~\/\.ssh\/nimbrel_hermes$/ }).count()).toBe(1);
    expect(await v.page.locator('code', { hasText: 'USERPROFILE' }).count()).toBe(0);

    // The user's side: a home that has never used ssh (no ~/.ssh), and an ssh
    // on PATH that signs in with the helper key in place of the typed password.
    const home = join(dir, 'home');
    mkdirSync(home);
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    const knownHosts = join(dir, 'known_hosts');
    const sshOptions = ['-F', '/dev/null', '-o', `UserKnownHostsFile=${knownHosts}`, '-o', 'BatchMode=yes'];
    writeFileSync(
      join(bin, 'ssh'),
      `#!/bin/sh\nexec /usr/bin/ssh ${sshOptions.join(' ')} -o StrictHostKeyChecking=accept-new -i ${join(dir, 'helper')} "$@"\n`,
    );
    chmodSync(join(bin, 'ssh'), 0o755);
    // No display (ssh-keygen would ask an askpass program), and below no
    // terminal either (setsid): the passphrase comes from standard input.
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}` };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const inBash = (command: string, input = '') => run(['setsid', '-w', 'bash', '-c', command], { env, input });
    const signIn = () =>
      run(['/usr/bin/ssh', ...sshOptions, '-o', 'IdentitiesOnly=yes', '-i', join(home, '.ssh', 'nimbrel_hermes'),
        '-p', String(port), `${found.user}@127.0.0.1`, 'echo nimbrel-ok']);

    // ssh-keygen asks for a passphrase twice; an empty one is typed.
    const made = inBash(keygen, '\n\n');
    expect(made.code, made.err).toBe(0);
    expect(existsSync(join(home, '.ssh', 'nimbrel_hermes'))).toBe(true);
    expect(statSync(join(home, '.ssh')).mode & 0o777).toBe(0o700);
    const publicKey = readFileSync(join(home, '.ssh', 'nimbrel_hermes.pub'), 'utf8');
    expect(signIn().code).not.toBe(0); // the server does not know the key yet

    const copied = inBash(copy);
    expect(copied.code, copied.err).toBe(0);
    expect(readFileSync(join(dir, 'server-home', '.ssh', 'authorized_keys'), 'utf8')).toBe(publicKey);
    const after = signIn();
    expect(after.code, after.err).toBe(0);
    expect(after.out.trim()).toBe('nimbrel-ok');
    await waitForCommand(v, 'hermes_connect');
  });
});
