import { errorText, invoke } from '../../bridge';
import { CrossIcon, DownloadIcon, PointerClickIcon } from '../../components/icons';
import { useUpdateStatus } from '../../hooks/useUpdateStatus';
import styles from './ToastView.module.css';

const NO_NOTES = 'Download it and run the installer.';

function call(cmd: string): void {
  invoke(cmd).catch((error) => console.error(`[Notice] ${cmd} failed:`, errorText(error)));
}

/** The notice that the program is running or that a newer version is out. */
export function ToastView() {
  const update = useUpdateStatus();
  if (update === undefined) return null;

  return (
    <div className={styles.notice} role="status">
      <div className={styles.tile}>{update ? <DownloadIcon size={18} /> : <PointerClickIcon size={18} />}</div>
      <div className={styles.body}>
        {update ? (
          <>
            <div className={styles.title}>Nimbrel {update.version} is available</div>
            <div className={styles.detail} title={update.notes || undefined}>
              {update.notes || NO_NOTES}
            </div>
            <button type="button" className={styles.download} onClick={() => call('update_download')}>
              Download
            </button>
          </>
        ) : (
          <>
            <div className={styles.title}>Nimbrel is running</div>
            <div className={styles.detail}>Shake your mouse to open it.</div>
          </>
        )}
      </div>
      <button type="button" className={styles.dismiss} aria-label="Dismiss" onClick={() => call('notice_close')}>
        <CrossIcon size={13} />
      </button>
    </div>
  );
}
