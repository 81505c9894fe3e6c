import { useState } from 'react';
import { errorText, invoke } from '../../bridge';
import type { AccountState } from '../../types';
import { avatarLetter } from './settingsModel';
import styles from './SettingsView.module.css';

/** The signed-in account, sign-out and the privacy note. */
export function ProfilePane({ account }: { account: AccountState | null }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const name = account?.name ?? '';
  const email = account?.email ?? '';

  const signOut = async () => {
    setBusy(true);
    setError('');
    try {
      await invoke('account_sign_out');
      // Stays busy: the core reports the signed-out account and hides the window.
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <div className={styles.paneBody}>
      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Your profile</h2>
        <div className={styles.profile}>
          <div className={styles.avatar} aria-hidden="true">
            {avatarLetter(name, email)}
          </div>
          <div className={styles.who}>
            <div className={`${styles.whoName} ${styles.selectable}`}>{name || email || 'Loading…'}</div>
            {name && <div className={`${styles.whoEmail} ${styles.selectable}`}>{email}</div>}
          </div>
        </div>
        <div className={styles.buttonRow}>
          <button type="button" className={styles.button} disabled={busy || !account} onClick={signOut}>
            Sign out
          </button>
        </div>
        {error && (
          <p className={styles.error} role="alert">
            {error}
          </p>
        )}
      </section>
      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Your privacy</h2>
        <p className={styles.note}>
          Nimbrel looks at your screen only when you shake the mouse and ask. Nothing is kept from it. We store your
          account email and name, and the feedback and support requests you send us.
        </p>
      </section>
    </div>
  );
}
