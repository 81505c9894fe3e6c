import { PermissionsPanel } from '../../components/PermissionsPanel';
import { AssistantPicker } from './AssistantPicker';
import { isDirty } from './settingsModel';
import { useSettingsStore } from './settingsStore';
import styles from './SettingsView.module.css';
import { activePreset, SHAKE_PRESETS, SHAKE_SLIDERS } from './shake';

/** Permissions, assistant, answers, shake and advanced settings, with Save. */
export function ConfigurationPane() {
  const working = useSettingsStore((s) => s.working);
  const dirty = useSettingsStore((s) => isDirty(s.working, s.snapshot));
  const savedFlag = useSettingsStore((s) => s.savedFlag);
  const change = useSettingsStore((s) => s.change);
  const save = useSettingsStore((s) => s.save);
  const discard = useSettingsStore((s) => s.discard);
  const preset = activePreset(working);

  return (
    <div className={styles.configPane}>
      <div className={styles.paneBody}>
        <PermissionsPanel className={styles.permissions} />
        <AssistantPicker />
        <section className={styles.section}>
          <h2 className={styles.sectionTitle}>Answers</h2>
          <label className={styles.toggleRow}>
            <span className={styles.toggleText}>
              <span className={styles.label}>Show answers only</span>
              <span className={styles.hint}>Leaves out the introduction before an answer. Insert always does this.</span>
            </span>
            <input
              type="checkbox"
              className={styles.checkbox}
              checked={working.clean_responses}
              onChange={(e) => change({ clean_responses: e.target.checked })}
            />
          </label>
        </section>
        <section className={styles.section}>
          <h2 className={styles.sectionTitle}>Shake</h2>
          <p className={styles.hint}>How easily a shake of the mouse calls the assistant. Restart the app to apply a change.</p>
          <div className={styles.segmented} role="group" aria-label="Shake sensitivity">
            {SHAKE_PRESETS.map((p) => (
              <button
                type="button"
                key={p.id}
                className={styles.segment}
                aria-pressed={preset === p.id}
                onClick={() => change({ ...p.values })}
              >
                {p.label}
              </button>
            ))}
          </div>
          <details className={styles.details}>
            <summary>{preset ? 'Fine tune' : 'Fine tune (custom)'}</summary>
            {SHAKE_SLIDERS.map((s, i) => (
              <div className={styles.field} key={s.key}>
                <label className={styles.sliderLabel}>
                  <span>{s.label}</span>
                  <span className={styles.sliderValue}>{s.show(working[s.key])}</span>
                  <input
                    type="range"
                    className={styles.slider}
                    min={s.min}
                    max={s.max}
                    step={s.step}
                    value={working[s.key]}
                    onChange={(e) => change({ [s.key]: Number(e.target.value) })}
                  />
                </label>
                {i === 0 && (
                  <div className={styles.scale}>
                    <span>Easier to trigger</span>
                    <span>Harder to trigger</span>
                  </div>
                )}
              </div>
            ))}
          </details>
        </section>
        <section className={styles.section}>
          <details className={styles.details}>
            <summary>Advanced</summary>
            <label className={styles.field}>
              <span className={styles.label}>Instructions for the built-in assistant</span>
              <textarea
                className={styles.textarea}
                rows={3}
                value={working.system_prompt}
                onChange={(e) => change({ system_prompt: e.target.value })}
              />
            </label>
          </details>
        </section>
      </div>
      <footer className={styles.footer}>
        {dirty && (
          <span className={styles.unsaved} role="status">
            Unsaved changes
          </span>
        )}
        <button type="button" className={styles.button} disabled={!dirty} onClick={discard}>
          Discard
        </button>
        <button type="button" className={styles.primary} disabled={!dirty && !savedFlag} onClick={() => void save()}>
          {savedFlag ? 'Saved' : 'Save'}
        </button>
      </footer>
    </div>
  );
}
