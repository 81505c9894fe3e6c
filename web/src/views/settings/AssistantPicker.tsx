import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { errorText, invoke, onFocusChanged } from '../../bridge';
import type { AppConfig, RemoteHermes } from '../../types';
import {
  AGENT_DISPLAY_NAMES,
  AGENT_IDS,
  AGENT_SIGN_IN_NOTES,
  agentKey,
  agentModelCache,
  agentSlot,
  agentStatusCache,
  ASSISTANT_CHOICES,
  BROWSER_SIGN_IN_AGENTS,
  forgetAgentModels,
  HOST_KEY_COMMAND,
  initialAddress,
  keyCopyCommand,
  keyGenCommand,
  keyPathDisplay,
  modelCacheVersion,
  onModelCacheChange,
  shellOf,
  signInLabel,
  stateLabel,
  STATUS_CACHE_TTL_MS,
  type AgentId,
  type AgentModels,
  type AgentStatus,
  type HermesConnection,
  type RemoteLookup,
} from './agents';
import { DEFAULT_REMOTE } from './settingsModel';
import { CheckIcon, CopyIcon } from './settingsIcons';
import { useSettingsStore } from './settingsStore';
import { copyText } from './SupportPane';
import styles from './SettingsView.module.css';

const latest = (): AppConfig => useSettingsStore.getState().working;
const change = (fields: Partial<AppConfig>) => useSettingsStore.getState().change(fields);
const nextTurn = (fn: () => void) => setTimeout(fn, 0);

/** A command in a selectable box with a button that copies it. */
export function CommandBox({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    if (await copyText(command)) {
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    }
  };
  return (
    <div className={styles.copyRow}>
      <code className={`${styles.mono} ${styles.selectable}`}>{command}</code>
      <button type="button" className={styles.iconButton} title="Copy command" aria-label="Copy command" onClick={copy}>
        {copied ? <CheckIcon size={16} /> : <CopyIcon size={16} />}
      </button>
    </div>
  );
}

function cachedReports(config: AppConfig): Record<string, AgentStatus> {
  const out: Record<string, AgentStatus> = {};
  for (const agent of AGENT_IDS) {
    const slot = agentSlot(agent, config);
    const entry = agentStatusCache.get(slot);
    if (entry) out[slot] = entry.report;
  }
  return out;
}

/** Chooses who answers: the built-in assistant or an outside coding agent. */
export function AssistantPicker() {
  const agent = useSettingsStore((s) => s.working.agent);
  const hermesRemote = useSettingsStore((s) => s.working.hermes_remote);
  const remote = useSettingsStore((s) => s.working.remote);
  const savedModels = useSettingsStore((s) => s.working.agent_models);
  const [reports, setReports] = useState<Record<string, AgentStatus>>(() => cachedReports(latest()));
  const [checking, setChecking] = useState<Record<string, boolean>>({});
  const [error, setError] = useState('');
  const [pendingBrowserSignIn, setPending] = useState<string | null>(null);
  const attempts = useRef(0);
  const checkCounters = useRef<Record<string, number>>({});
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const check = useCallback((which: string, then?: () => void) => {
    const config = latest();
    const slot = agentSlot(which, config);
    const key = agentKey(which, config);
    const n = (checkCounters.current[slot] ?? 0) + 1;
    checkCounters.current[slot] = n;
    setChecking((c) => ({ ...c, [slot]: true }));
    invoke<AgentStatus>('check_agent', { agent: which, config })
      .catch((e): AgentStatus => ({ state: 'problem', detail: errorText(e), install: [] }))
      .then((report) => {
        if (checkCounters.current[slot] !== n) return;
        agentStatusCache.set(slot, { key, report, at: Date.now() });
        if (mounted.current) {
          setReports((r) => ({ ...r, [slot]: report }));
          setChecking((c) => ({ ...c, [slot]: false }));
        }
        // Runs also when the picker is no longer on screen: what it changes
        // lives as long as the page.
        then?.();
      });
  }, []);

  const ensure = useCallback(
    (which: string) => {
      const config = latest();
      const slot = agentSlot(which, config);
      const entry = agentStatusCache.get(slot);
      if (entry && entry.key === agentKey(which, config)) {
        setReports((r) => ({ ...r, [slot]: entry.report }));
        if (Date.now() - entry.at <= STATUS_CACHE_TTL_MS) return;
      } else {
        setReports((r) => {
          const next = { ...r };
          delete next[slot];
          return next;
        });
      }
      check(which);
    },
    [check],
  );

  const recheck = useCallback(
    (which: string) => check(which, () => forgetAgentModels(agentKey(which, latest()))),
    [check],
  );

  useEffect(() => {
    ensure('claude');
    ensure('codex');
    ensure('antigravity');
  }, [ensure]);

  useEffect(() => {
    ensure('hermes');
  }, [ensure, hermesRemote]);

  useEffect(() => {
    let alive = true;
    let stop: (() => void) | null = null;
    onFocusChanged((focused) => {
      if (!focused) return;
      const config = latest();
      if (!(AGENT_IDS as readonly string[]).includes(config.agent)) return;
      const entry = agentStatusCache.get(agentSlot(config.agent, config));
      if (entry && entry.report.state !== 'ready') check(config.agent);
    }).then(
      (unlisten) => {
        if (alive) stop = unlisten;
        else unlisten();
      },
      (e) => console.error('[Settings] focus notifications failed:', errorText(e)),
    );
    return () => {
      alive = false;
      stop?.();
    };
  }, [check]);

  const signIn = async (which: AgentId, terminal: boolean) => {
    attempts.current += 1;
    const n = attempts.current;
    const waits = !terminal && BROWSER_SIGN_IN_AGENTS.includes(which);
    setPending(waits ? which : null);
    setError('');
    try {
      await invoke('agent_sign_in', { agent: which, config: latest(), terminal });
      if (waits && attempts.current === n) check(which);
    } catch (e) {
      if (attempts.current === n && mounted.current) setError(errorText(e));
    }
    if (attempts.current === n && mounted.current) setPending(null);
  };

  const install = (which: AgentId) => {
    setError('');
    invoke('agent_install', { agent: which }).catch((e) => {
      if (mounted.current) setError(errorText(e));
    });
  };

  const choose = (choice: string) => {
    setError('');
    change({ agent: choice });
  };

  const chosen = (AGENT_IDS as readonly string[]).includes(agent) ? (agent as AgentId) : null;
  const config: Pick<AppConfig, 'hermes_remote'> = { hermes_remote: hermesRemote };
  const slot = chosen ? agentSlot(chosen, config) : '';
  const report = chosen ? reports[slot] : undefined;

  return (
    <section className={styles.section}>
      <h2 className={styles.sectionTitle}>Assistant</h2>
      <div className={styles.choices} role="radiogroup" aria-label="Assistant">
        {ASSISTANT_CHOICES.map((choice) => {
          const choiceSlot = agentSlot(choice, config);
          const r = choice === 'builtin' ? undefined : reports[choiceSlot];
          let status: { text: string; tone: string } | null = null;
          if (r) status = { text: stateLabel(choice, r.state), tone: r.state };
          else if (choice !== 'builtin' && checking[choiceSlot]) status = { text: 'Checking…', tone: 'checking' };
          return (
            <label key={choice} className={styles.choice} data-checked={agent === choice || undefined}>
              <input type="radio" name="agent" checked={agent === choice} onChange={() => choose(choice)} />
              <span className={styles.choiceName}>{AGENT_DISPLAY_NAMES[choice]}</span>
              {status && (
                <span className={styles.choiceStatus} data-tone={status.tone}>
                  {status.text}
                </span>
              )}
            </label>
          );
        })}
      </div>
      {chosen && (
        <div className={styles.agentBlock}>
          {chosen === 'hermes' && (
            <div className={styles.segmented} role="group" aria-label="Where Hermes runs">
              <button
                type="button"
                className={styles.segment}
                aria-pressed={!hermesRemote}
                onClick={() => change({ hermes_remote: false })}
              >
                This computer
              </button>
              <button
                type="button"
                className={styles.segment}
                aria-pressed={hermesRemote}
                onClick={() => change({ hermes_remote: true })}
              >
                A remote server
              </button>
            </div>
          )}
          <p className={styles.statusLine} data-tone={report?.state}>
            {report ? report.detail : 'Checking…'}
          </p>
          {report?.state === 'not_installed' &&
            report.install.map((step, i) => <CommandBox key={i} command={step.command} />)}
          {report?.state === 'ready' && (
            <AgentModelSelect key={`${chosen} ${hermesRemote}`} agent={chosen} saved={savedModels[chosen]} />
          )}
          {chosen === 'hermes' && hermesRemote && (
            <RemoteServerSetup server={remote} onChecked={() => recheck('hermes')} />
          )}
          <div className={styles.buttonRow}>
            {report?.state === 'not_installed' && report.install.some((s) => s.runnable) && (
              <button type="button" className={styles.primary} onClick={() => install(chosen)}>
                Install in a new window
              </button>
            )}
            {report &&
              report.state !== 'not_installed' &&
              !(chosen === 'hermes' && hermesRemote && !remote.folder) && (
                <button
                  type="button"
                  className={report.state === 'ready' ? styles.button : styles.primary}
                  onClick={() => signIn(chosen, false)}
                >
                  {signInLabel(chosen, report.state, pendingBrowserSignIn === chosen)}
                </button>
              )}
            <button type="button" className={styles.button} disabled={!!checking[slot]} onClick={() => recheck(chosen)}>
              {checking[slot] ? 'Checking…' : 'Check again'}
            </button>
          </div>
          {pendingBrowserSignIn === chosen && (
            <div className={styles.pendingRow}>
              <p className={styles.hint} role="status">
                Finish signing in in your browser. This updates by itself.
              </p>
              <button type="button" className={styles.button} onClick={() => signIn(chosen, true)}>
                No page? Use a terminal
              </button>
            </div>
          )}
          {error && (
            <p className={styles.error} role="alert">
              {error}
              {BROWSER_SIGN_IN_AGENTS.includes(chosen) && (
                <>
                  {' '}
                  <button type="button" className={styles.link} onClick={() => signIn(chosen, true)}>
                    Use a terminal
                  </button>
                </>
              )}
            </p>
          )}
          <p className={styles.hint}>
            {AGENT_SIGN_IN_NOTES[chosen]}
            {' Anything it asks permission for appears for you to allow or deny.'}
            {report && report.state !== 'ready' && ' Press Save once it shows Ready.'}
          </p>
        </div>
      )}
    </section>
  );
}

type ModelsState = 'loading' | AgentModels | { error: string };

/** The chosen agent's model, from the agent's own list. */
export function AgentModelSelect({ agent, saved }: { agent: AgentId; saved: string | undefined }) {
  const key = useSettingsStore((s) => agentKey(agent, s.working));
  // A list forgotten after "Check again" is read again, whenever that happened.
  const modelRound = useSyncExternalStore(onModelCacheChange, modelCacheVersion);
  const [models, setModels] = useState<ModelsState>(() => agentModelCache.get(key) ?? 'loading');
  const [retry, setRetry] = useState(0);

  useEffect(() => {
    const cached = agentModelCache.get(key);
    if (cached) {
      setModels(cached);
      return;
    }
    let current = true;
    setModels('loading');
    invoke<AgentModels>('agent_models', { agent, config: latest() }).then(
      (answer) => {
        agentModelCache.set(key, answer);
        if (current) setModels(answer);
      },
      (e) => {
        if (current) setModels({ error: errorText(e) });
      },
    );
    return () => {
      current = false;
    };
  }, [agent, key, modelRound, retry]);

  const savedField = saved ? (
    <label className={styles.field}>
      <span className={styles.label}>Model</span>
      <select className={styles.select} disabled value={saved}>
        <option value={saved}>{saved}</option>
      </select>
    </label>
  ) : null;

  if (models === 'loading') {
    return (
      <>
        {savedField}
        <p className={styles.hint} role="status">
          Reading its models…
        </p>
      </>
    );
  }
  if ('error' in models) {
    return (
      <>
        {savedField}
        <p className={styles.error} role="alert">
          {models.error}{' '}
          <button type="button" className={styles.link} onClick={() => setRetry((r) => r + 1)}>
            Try again
          </button>
        </p>
      </>
    );
  }
  if (models.options.length === 0) {
    return <p className={styles.hint}>{`${AGENT_DISPLAY_NAMES[agent]} offers no choice of model here, so it uses its own.`}</p>;
  }
  const gone = !!saved && !models.options.some((o) => o.id === saved);
  const pick = (id: string) => change({ agent_models: { ...latest().agent_models, [agent]: id } });
  return (
    <>
      <label className={styles.field}>
        <span className={styles.label}>Model</span>
        <select className={styles.select} value={saved || models.current} onChange={(e) => pick(e.target.value)}>
          {gone && <option value={saved}>{`${saved} (no longer offered)`}</option>}
          {models.options.map((o) => (
            <option key={o.id} value={o.id}>
              {o.name}
            </option>
          ))}
        </select>
      </label>
      {gone && (
        <p className={styles.error} role="alert">
          Pick another model, then save.
        </p>
      )}
    </>
  );
}

type Busy = '' | 'find' | 'trust' | 'remove';

/** Connects Hermes on a remote server over SSH, step by step. */
export function RemoteServerSetup({ server, onChecked }: { server: RemoteHermes; onChecked: () => void }) {
  const [os, setOs] = useState<string | null>(null);
  const [address, setAddress] = useState(() => initialAddress(server));
  const [lookup, setLookup] = useState<RemoteLookup | null>(null);
  const [connection, setConnection] = useState<HermesConnection | null>(null);
  const [busy, setBusy] = useState<Busy>('');
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    invoke<{ os: string }>('app_info').then(
      (info) => {
        if (alive && info) setOs(info.os);
      },
      (e) => console.error('[Settings] app_info failed:', errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, []);
  // The key commands are for this computer's own shell.
  const shell = shellOf(os);

  const connect = async (target: RemoteHermes) => {
    const answer = await invoke<HermesConnection>('hermes_connect', { remote: target });
    setConnection(answer);
    if (answer.state === 'ready') {
      change({ remote: answer.remote });
      nextTurn(onChecked);
    }
  };

  const find = async () => {
    setBusy('find');
    setError('');
    setLookup(null);
    setConnection(null);
    try {
      const answer = await invoke<RemoteLookup>('hermes_find', { address, current: server });
      setLookup(answer);
      change({ remote: { ...answer.remote, folder: '' } });
      if (answer.identity.trusted) await connect(answer.remote);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };

  const trust = async () => {
    if (!lookup) return;
    setBusy('trust');
    try {
      await invoke('hermes_trust', { remote: lookup.remote, fingerprints: lookup.identity.fingerprints });
      setLookup({ ...lookup, identity: { ...lookup.identity, trusted: true } });
      await connect(lookup.remote);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };

  const remove = async () => {
    setBusy('remove');
    try {
      await invoke('hermes_forget', { remote: server });
      setAddress('');
      setLookup(null);
      setConnection(null);
      change({ hermes_remote: false, remote: { ...DEFAULT_REMOTE } });
      nextTurn(onChecked);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };

  const edit = (field: 'user' | 'key_path' | 'command', value: string) => {
    setConnection(null);
    setError('');
    change({ remote: { ...server, folder: '', [field]: value } });
  };

  const awaitingTrust = !!lookup && !lookup.identity.trusted;
  const canFind = address.trim() !== '' && !busy;

  return (
    <div className={styles.remote}>
      <label className={styles.field}>
        <span className={styles.label}>Server address</span>
        <input
          className={styles.input}
          type="text"
          value={address}
          placeholder="ubuntu@203.0.113.10"
          spellCheck={false}
          autoComplete="off"
          autoCapitalize="off"
          onChange={(e) => {
            setAddress(e.target.value);
            setLookup(null);
            setConnection(null);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && canFind) void find();
          }}
        />
        <span className={styles.hint}>
          Type user@address, such as ubuntu@203.0.113.10. Without a user name, common ones are tried. A Tailscale
          address (100.x.x.x) works too.
        </span>
      </label>
      <div className={styles.buttonRow}>
        <button type="button" className={styles.primary} disabled={!canFind} onClick={find}>
          {busy === 'find' ? 'Connecting…' : server.folder ? 'Connect again' : 'Connect'}
        </button>
        {server.folder && !error && !awaitingTrust && (
          <span className={styles.success} role="status">
            Connected to the server. Press Save to keep it.
          </span>
        )}
        {server.host && (
          <button type="button" className={styles.button} disabled={!!busy} onClick={remove}>
            {busy === 'remove' ? 'Removing…' : 'Remove this server'}
          </button>
        )}
      </div>
      {awaitingTrust && lookup && (
        <div className={styles.stack}>
          <p className={styles.hint}>
            This is the first time Nimbrel has seen this server. Check that its identity matches, then confirm:
          </p>
          {lookup.identity.fingerprints.map((f) => (
            <code key={f} className={`${styles.mono} ${styles.selectable}`}>
              {f}
            </code>
          ))}
          <CommandBox command={HOST_KEY_COMMAND} />
          <div className={styles.buttonRow}>
            <button type="button" className={styles.primary} disabled={!!busy} onClick={trust}>
              {busy === 'trust' ? 'Connecting…' : 'This is my server'}
            </button>
          </div>
        </div>
      )}
      {connection?.state === 'no_key' && lookup && (
        <div className={styles.stack}>
          <p className={styles.hint} role="status">
            The server is there, but it did not accept a key from this computer. Nimbrel signs in to servers with a
            key, never a password, so it has nothing sensitive to store. If the server is on Tailscale, running{' '}
            <code>sudo tailscale set --ssh</code> on it lets you skip keys entirely. Otherwise run these once{' '}
            {shell === 'powershell' ? 'in PowerShell' : 'in a terminal'} (the server password is typed only into that
            window), then connect again.
          </p>
          <CommandBox command={keyGenCommand(shell)} />
          <CommandBox command={keyCopyCommand(lookup.remote, shell)} />
          <p className={styles.hint}>
            Then open Advanced below, enter the user name and the key file <code>{keyPathDisplay(shell)}</code>, and
            press Connect.
          </p>
        </div>
      )}
      {connection?.state === 'no_hermes' && (
        <p className={styles.error} role="alert">
          {`Signed in to the server as ${connection.remote.user}, but Hermes is not installed there. Install it on the server, then connect again.`}
        </p>
      )}
      {error && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
      <details className={styles.details}>
        <summary>Advanced</summary>
        <label className={styles.field}>
          <span className={styles.label}>User name (found for you when empty)</span>
          <input
            className={styles.input}
            type="text"
            value={server.user}
            placeholder="ubuntu"
            spellCheck={false}
            onChange={(e) => edit('user', e.target.value)}
          />
        </label>
        <label className={styles.field}>
          <span className={styles.label}>Key file (leave empty to use your usual SSH key)</span>
          <input
            className={styles.input}
            type="text"
            value={server.key_path}
            placeholder={shell === 'powershell' ? 'C:\\Users\\you\\.ssh\\nimbrel_hermes' : keyPathDisplay(shell)}
            spellCheck={false}
            onChange={(e) => edit('key_path', e.target.value)}
          />
        </label>
        <label className={styles.field}>
          <span className={styles.label}>Hermes command on the server (found for you)</span>
          <input
            className={styles.input}
            type="text"
            value={server.command}
            placeholder="hermes"
            spellCheck={false}
            onChange={(e) => edit('command', e.target.value)}
          />
        </label>
      </details>
    </div>
  );
}
