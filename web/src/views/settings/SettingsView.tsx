import { useEffect, type ReactElement } from 'react';
import { DRAG_REGION_ATTR, errorText, invoke } from '../../bridge';
import { CrossIcon, PointerClickIcon } from '../../components/icons';
import { subscribeWhileMounted } from '../../hooks/subscription';
import { useAccount } from '../../hooks/useAccount';
import { useUpdateStatus } from '../../hooks/useUpdateStatus';
import { ConfigurationPane } from './ConfigurationPane';
import { ProfilePane } from './ProfilePane';
import { SETTINGS_SECTIONS, type SectionId } from './settingsModel';
import { ChatLinesIcon, PersonIcon, SlidersIcon } from './settingsIcons';
import { closeSettings, useSettingsStore } from './settingsStore';
import styles from './SettingsView.module.css';
import { SupportPane } from './SupportPane';

const dragRegion = { [DRAG_REGION_ATTR]: '' };

const SECTION_ICONS: Record<SectionId, () => ReactElement> = {
  profile: () => <PersonIcon size={16} />,
  config: () => <SlidersIcon size={16} />,
  support: () => <ChatLinesIcon size={16} />,
};

/** The settings window: profile, configuration and support. */
export function SettingsView() {
  const account = useAccount();
  const update = useUpdateStatus();
  const section = useSettingsStore((s) => s.section);
  const setSection = useSettingsStore((s) => s.setSection);
  const loaded = useSettingsStore((s) => s.snapshot !== null);
  const report = useSettingsStore((s) => s.report);
  const clearReport = useSettingsStore((s) => s.clearReport);

  useEffect(() => {
    const sub = subscribeWhileMounted<string>(
      'report-reply',
      (e) => useSettingsStore.getState().receiveReport(typeof e.payload === 'string' ? e.payload : ''),
      { currentWindow: true, tag: '[Settings]' },
    );
    // The settings are read again each time the window is shown and after
    // every save from anywhere, so the window never shows (or saves) stale values.
    const reload = () => void useSettingsStore.getState().load();
    const updated = subscribeWhileMounted('config-updated', reload, { tag: '[Settings]' });
    const onVisibility = () => {
      if (document.visibilityState === 'visible') reload();
    };
    document.addEventListener('visibilitychange', onVisibility);
    reload();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') closeSettings();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      sub.cancel();
      updated.cancel();
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  if (!loaded) {
    return (
      <div className={styles.panel} data-view="settings">
        <div className={styles.loading}>Loading…</div>
      </div>
    );
  }

  const download = () => {
    invoke('update_download').catch((error) => console.error('[Settings] update_download failed:', errorText(error)));
  };

  return (
    <div className={styles.panel} data-view="settings">
      <header className={styles.titleBar} {...dragRegion}>
        <span className={styles.titleIcon}>
          <PointerClickIcon size={14} />
        </span>
        <span className={styles.title}>Nimbrel settings</span>
        <button type="button" className={styles.close} title="Close (Esc)" aria-label="Close" onClick={closeSettings}>
          <CrossIcon size={14} />
        </button>
      </header>
      {update && (
        <div className={styles.banner}>
          <span>{`Nimbrel ${update.version} is available.`}</span>
          <button type="button" className={styles.primary} onClick={download}>
            Download
          </button>
        </div>
      )}
      <div className={styles.main}>
        <nav className={styles.rail} aria-label="Settings sections">
          {SETTINGS_SECTIONS.map((entry) => {
            const EntryIcon = SECTION_ICONS[entry.id];
            return (
              <button
                type="button"
                key={entry.id}
                className={styles.railButton}
                aria-current={section === entry.id ? 'page' : undefined}
                onClick={() => setSection(entry.id)}
              >
                <EntryIcon /> {entry.label}
              </button>
            );
          })}
        </nav>
        <div className={styles.pane}>
          {section === 'profile' && <ProfilePane account={account} />}
          {section === 'config' && <ConfigurationPane />}
          {section === 'support' && (
            <SupportPane signedIn={!!account?.signed_in} report={report} onReportTaken={clearReport} />
          )}
        </div>
      </div>
    </div>
  );
}
