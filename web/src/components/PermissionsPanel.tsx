import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import type { PermissionStatus } from '../types';
import { CheckCircleIcon } from './icons';
import styles from './PermissionsPanel.module.css';

export const PERMISSION_ROWS = [
  { id: 'accessibility', name: 'Accessibility', reason: 'To read your selection, insert answers and use Act mode.' },
  { id: 'screen_recording', name: 'Screen Recording', reason: 'To see what you are asking about.' },
] as const;

export const PERMISSIONS_POLL_MS = 2000;

/**
 * The system permissions the assistant needs where the system asks for them.
 * Asks `mac_permissions` once when mounted, then every 2 s while the page is
 * visible: a hidden window (the welcome and settings windows are kept loaded
 * while hidden) asks nothing until it is shown again, and then asks at once.
 * A null answer (systems without such permissions) keeps the panel hidden.
 */
export function PermissionsPanel({ className }: { className?: string }) {
  const [status, setStatus] = useState<PermissionStatus | null>(null);

  useEffect(() => {
    let mounted = true;
    let timer: number | undefined;
    const poll = () => {
      invoke<PermissionStatus | null>('mac_permissions').then(
        (answer) => {
          if (mounted) setStatus(answer ?? null);
        },
        (error) => console.error('[Permissions] mac_permissions failed:', errorText(error)),
      );
    };
    const pause = () => {
      window.clearInterval(timer);
      timer = undefined;
    };
    const follow = () => {
      if (document.visibilityState === 'hidden') {
        pause();
      } else if (timer === undefined) {
        poll();
        timer = window.setInterval(poll, PERMISSIONS_POLL_MS);
      }
    };
    if (document.visibilityState === 'hidden') poll();
    follow();
    document.addEventListener('visibilitychange', follow);
    return () => {
      mounted = false;
      pause();
      document.removeEventListener('visibilitychange', follow);
    };
  }, []);

  if (!status || PERMISSION_ROWS.every((row) => status[row.id])) return null;

  const ask = (kind: string) => {
    invoke('mac_ask_permission', { kind }).catch((error) =>
      console.error('[Permissions] mac_ask_permission failed:', errorText(error)),
    );
  };

  return (
    <section className={[styles.panel, className].filter(Boolean).join(' ')} aria-label="Permissions">
      <h2 className={styles.heading}>Permissions</h2>
      {PERMISSION_ROWS.map((row) => (
        <div className={styles.row} key={row.id}>
          <div className={styles.text}>
            <div className={styles.name}>{row.name}</div>
            <div className={styles.reason}>{row.reason}</div>
          </div>
          {status[row.id] ? (
            <span className={styles.on}>
              <CheckCircleIcon size={16} /> On
            </span>
          ) : (
            <button type="button" className={styles.turnOn} onClick={() => ask(row.id)}>
              Turn on
            </button>
          )}
        </div>
      ))}
      <p className={styles.note}>After turning one on, quit Nimbrel from the menu bar and open it again.</p>
    </section>
  );
}
