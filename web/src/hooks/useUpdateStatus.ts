import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import type { Update } from '../types';
import { subscribeWhileMounted } from './subscription';

/** undefined: not yet known; null: no update; otherwise the newer version. */
export type UpdateStatus = Update | null | undefined;

/** The known update: asks `update_status` and follows "update-available". */
export function useUpdateStatus(): UpdateStatus {
  const [status, setStatus] = useState<UpdateStatus>(undefined);

  useEffect(() => {
    let mounted = true;
    invoke<Update | null>('update_status').then(
      (update) => {
        if (mounted) setStatus(update ?? null);
      },
      (error) => {
        console.error('[Update] update_status failed:', errorText(error));
        if (mounted) setStatus(null);
      },
    );
    const sub = subscribeWhileMounted<Update>('update-available', (e) => setStatus(e.payload), {
      tag: '[Update]',
    });
    return () => {
      mounted = false;
      sub.cancel();
    };
  }, []);

  return status;
}
