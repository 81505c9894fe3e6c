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
 * Polls `mac_permissions` while mounted; a null answer (systems without such
 * permissions) keeps the panel hidden.
 */
export function PermissionsPanel({ className }: { className?: string }) {
  const [status, setStatus] = useState<PermissionStatus | null>(null);

  useEffect(() => {
    let mounted = true;
    const poll = () => {
      invoke<PermissionStatus | null>('mac_permissions').then(
        (answer) => {
          if (mounted) setStatus(answer ?? null);
        },
        (error) => console.error('[Permissions] mac_permissions failed:', errorText(error)),
      );
    };
    poll();
    const timer = window.setInterval(poll, PERMISSIONS_POLL_MS);
    return () => {
      mounted = false;
      window.clearInterval(timer);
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
