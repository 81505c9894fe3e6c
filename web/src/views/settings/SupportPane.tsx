import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import {
  amountValid,
  canSendFeedback,
  digitsOnly,
  effectiveAmount,
  FEEDBACK_KINDS,
  FEEDBACK_LABELS,
  FEEDBACK_MAX,
  reportMessage,
  SUPPORT_AMOUNTS,
  SUPPORT_EMAIL,
  type AmountChoice,
  type FeedbackKind,
} from './settingsModel';
import { CheckIcon, CopyIcon, HeartIcon } from './settingsIcons';
import styles from './SettingsView.module.css';

export const COPIED_MS = 2000;

interface AppInfo {
  version: string;
  os: string;
}

/** Writes text to the clipboard; resolves false when that failed. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** Feedback, a voluntary support payment and the support address. */
export function SupportPane({
  signedIn,
  report,
  onReportTaken,
}: {
  signedIn: boolean;
  report: string;
  onReportTaken: () => void;
}) {
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [kind, setKind] = useState<FeedbackKind>('bug');
  const [message, setMessage] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [sendError, setSendError] = useState('');
  const [amount, setAmount] = useState<AmountChoice>(10);
  const [customAmount, setCustomAmount] = useState('20');
  const [paying, setPaying] = useState(false);
  const [payError, setPayError] = useState('');
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    let mounted = true;
    invoke<AppInfo>('app_info').then(
      (info) => {
        if (mounted && info) setAppInfo(info);
      },
      (error) => console.error('[Settings] app_info failed:', errorText(error)),
    );
    return () => {
      mounted = false;
      clearTimeout(copiedTimer.current);
    };
  }, []);

  useEffect(() => {
    if (!report) return;
    setKind('other');
    setSent(false);
    setMessage(reportMessage(report));
    onReportTaken();
  }, [report, onReportTaken]);

  const send = async () => {
    setSending(true);
    setSendError('');
    try {
      await invoke('account_feedback', { kind, message });
      setSent(true);
      setMessage('');
    } catch (error) {
      setSendError(errorText(error));
    } finally {
      setSending(false);
    }
  };

  const value = effectiveAmount(amount, customAmount);
  const valid = amountValid(value);

  const support = async () => {
    setPaying(true);
    setPayError('');
    try {
      await invoke('account_support', { amountCents: value * 100 });
    } catch (error) {
      setPayError(errorText(error));
    } finally {
      setPaying(false);
    }
  };

  const copy = async () => {
    if (await copyText(SUPPORT_EMAIL)) {
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    }
  };

  return (
    <div className={styles.paneBody}>
      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Report a bug or share an idea</h2>
        {sent ? (
          <>
            <div className={styles.statusBox} role="status">
              <CheckIcon size={14} /> Thank you. We read every message.
            </div>
            <div className={styles.buttonRow}>
              <button type="button" className={styles.button} onClick={() => setSent(false)}>
                Send another
              </button>
            </div>
          </>
        ) : (
          <>
            <div className={styles.segmented} role="group" aria-label="What is this about?">
              {FEEDBACK_KINDS.map((k) => (
                <button
                  type="button"
                  key={k.id}
                  aria-pressed={kind === k.id}
                  className={styles.segment}
                  onClick={() => setKind(k.id)}
                >
                  {k.label}
                </button>
              ))}
            </div>
            <label className={styles.field}>
              <span className={styles.label}>{FEEDBACK_LABELS[kind]}</span>
              <textarea
                className={styles.textarea}
                rows={4}
                maxLength={FEEDBACK_MAX}
                value={message}
                placeholder={kind === 'bug' ? 'What you did, what you expected, what happened instead' : undefined}
                onChange={(e) => setMessage(e.target.value)}
              />
            </label>
            <p className={styles.hint}>
              We send your message, the app and system version, and your account email so we can reply. Never your
              screen.
            </p>
            <div className={styles.buttonRow}>
              <button
                type="button"
                className={styles.primary}
                disabled={!canSendFeedback(message, signedIn, sending)}
                onClick={send}
              >
                {sending ? 'Sending…' : 'Send'}
              </button>
            </div>
            {sendError && (
              <p className={styles.error} role="alert">
                {sendError}
              </p>
            )}
          </>
        )}
      </section>
      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Support Nimbrel</h2>
        <p className={styles.note}>
          Nimbrel is built by one person. A one-time payment of any amount pays for its development.
        </p>
        <div className={styles.amounts} role="group" aria-label="Amount">
          {SUPPORT_AMOUNTS.map((a) => (
            <button
              type="button"
              key={a}
              className={styles.segment}
              aria-pressed={amount === a}
              onClick={() => setAmount(a)}
            >
              {`$${a}`}
            </button>
          ))}
          <button
            type="button"
            className={styles.segment}
            aria-pressed={amount === 'other'}
            onClick={() => setAmount('other')}
          >
            Other
          </button>
        </div>
        {amount === 'other' && (
          <label className={styles.field}>
            <span className={styles.label}>Amount in US dollars</span>
            <span className={styles.hint}>$5 to $500</span>
            <input
              className={styles.input}
              type="text"
              inputMode="numeric"
              value={customAmount}
              onChange={(e) => setCustomAmount(digitsOnly(e.target.value))}
            />
          </label>
        )}
        <div className={styles.buttonRow}>
          <button type="button" className={styles.primary} disabled={paying || !valid} onClick={support}>
            {paying ? (
              'Opening…'
            ) : (
              <>
                <HeartIcon size={13} /> {`Support with $${valid ? value : '…'}`}
              </>
            )}
          </button>
        </div>
        <p className={styles.hint}>Opens a secure payment page in your browser. Payments are handled by Dodo Payments.</p>
        {payError && (
          <p className={styles.error} role="alert">
            {payError}
          </p>
        )}
      </section>
      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Or write to us</h2>
        <div className={styles.copyRow}>
          <code className={`${styles.mono} ${styles.selectable}`}>{SUPPORT_EMAIL}</code>
          <button type="button" className={styles.button} onClick={copy}>
            {copied ? (
              <>
                <CheckIcon size={14} /> Copied
              </>
            ) : (
              <>
                <CopyIcon size={14} /> Copy
              </>
            )}
          </button>
        </div>
        {appInfo && <p className={styles.version}>{`Nimbrel ${appInfo.version}`}</p>}
      </section>
    </div>
  );
}
