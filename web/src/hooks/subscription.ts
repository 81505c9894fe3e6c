import { errorText, listen, listenCurrentWindow, type EventHandler, type Unlisten } from '../bridge';

export interface Subscription {
  /** Settles true once the subscription is in place and still wanted. */
  ready: Promise<boolean>;
  /** Ends the subscription, also when it completes only later. */
  cancel(): void;
}

// A subscription completes asynchronously, so the owner may be gone by the
// time it is in place: then it is removed at once. Until cancel() the handler
// receives events; after it, none.
export function subscribeWhileMounted<T>(
  event: string,
  handler: EventHandler<T>,
  options: { currentWindow?: boolean; tag?: string } = {},
): Subscription {
  const tag = options.tag ?? '[Events]';
  let mounted = true;
  let stop: Unlisten | null = null;

  const safeStop = (unlisten: Unlisten) => {
    try {
      unlisten();
    } catch (error) {
      console.error(tag, 'could not stop listening to', event, errorText(error));
    }
  };

  const guarded: EventHandler<T> = (e) => {
    if (mounted) handler(e);
  };
  const started = options.currentWindow ? listenCurrentWindow(event, guarded) : listen(event, guarded);
  const ready = started.then(
    (unlisten) => {
      if (!mounted) {
        safeStop(unlisten);
        return false;
      }
      stop = unlisten;
      return true;
    },
    (error) => {
      console.error(tag, 'could not listen to', event, errorText(error));
      return false;
    },
  );

  return {
    ready,
    cancel() {
      mounted = false;
      if (stop) {
        const s = stop;
        stop = null;
        safeStop(s);
      }
    },
  };
}
