import { useEffect, useRef } from 'react';
import { subscribeWhileMounted } from './subscription';

/** Hands each payload of a core event to `setter` for the life of the component. */
export function useCoreEvent<T>(event: string, setter: (payload: T) => void): void {
  const latest = useRef(setter);
  latest.current = setter;
  useEffect(() => {
    const sub = subscribeWhileMounted<T>(event, (e) => latest.current(e.payload));
    return () => sub.cancel();
  }, [event]);
}
