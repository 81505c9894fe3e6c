import type { EventHandler, Transport, Unlisten } from '../bridge';

type Reply = { result: unknown } | { error: string };

interface Deferred {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/**
 * An in-memory transport for unit tests: scripted replies per command,
 * held calls that a test settles later, listeners a test can fire, and
 * listen() calls that a test can hold back to finish after an unmount.
 */
export class FakeTransport implements Transport {
  label = 'welcome';
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  replies = new Map<string, Reply | 'hold'>();
  held = new Map<string, Deferred[]>();
  listeners = new Map<string, Set<EventHandler>>();
  holdListen = false;
  heldListens: (() => void)[] = [];
  unlistenCount = 0;
  dragged = 0;
  focusHandlers = new Set<(focused: boolean) => void>();

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const reply = this.replies.get(cmd) ?? { result: null };
    if (reply === 'hold') {
      return new Promise((resolve, reject) => {
        const list = this.held.get(cmd) ?? [];
        list.push({ resolve, reject });
        this.held.set(cmd, list);
      });
    }
    return 'error' in reply ? Promise.reject(reply.error) : Promise.resolve(reply.result);
  }

  settle(cmd: string, reply: Reply): void {
    const next = this.held.get(cmd)?.shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    if ('error' in reply) next.reject(reply.error);
    else next.resolve(reply.result);
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    const attach = (): Unlisten => {
      const set = this.listeners.get(event) ?? new Set();
      set.add(handler);
      this.listeners.set(event, set);
      return () => {
        this.unlistenCount += 1;
        set.delete(handler);
      };
    };
    if (!this.holdListen) return Promise.resolve(attach());
    return new Promise((resolve) => this.heldListens.push(() => resolve(attach())));
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  window = {
    hide: () => Promise.resolve(),
    startDragging: () => {
      this.dragged += 1;
      return Promise.resolve();
    },
    onFocusChanged: (handler: (focused: boolean) => void): Promise<Unlisten> => {
      this.focusHandlers.add(handler);
      return Promise.resolve(() => {
        this.focusHandlers.delete(handler);
      });
    },
  };

  /** Reports a gain or loss of the window's focus, as the shell does. */
  setFocused(focused: boolean): void {
    for (const handler of this.focusHandlers) handler(focused);
  }

  open = (_url: string) => Promise.resolve();

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export function installFake(fake = new FakeTransport()): FakeTransport {
  window.__NIMBREL_BRIDGE__ = fake;
  return fake;
}

export function removeFake(): void {
  delete window.__NIMBREL_BRIDGE__;
}

/** Lets pending promise callbacks run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}
