import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import type { AccountState } from '../types';
import { subscribeWhileMounted } from './subscription';

/**
 * The current account, or null until the core first answers. Listens to
 * "account-changed" first and asks `account_state` once that is in place, so
 * no change between the two is missed; every later event replaces the value.
 */
export function useAccount(): AccountState | null {
  const [account, setAccount] = useState<AccountState | null>(null);

  useEffect(() => {
    let mounted = true;
    const sub = subscribeWhileMounted<AccountState>('account-changed', (e) => setAccount(e.payload), {
      tag: '[Account]',
    });
    sub.ready.then((inPlace) => {
      if (!inPlace || !mounted) return;
      invoke<AccountState>('account_state').then(
        (state) => {
          if (mounted) setAccount(state);
        },
        (error) => console.error('[Account] account_state failed:', errorText(error)),
      );
    });
    return () => {
      mounted = false;
      sub.cancel();
    };
  }, []);

  return account;
}
