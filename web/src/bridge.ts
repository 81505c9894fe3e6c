// The one module that talks to the program's shell. Views and hooks use only
// the functions exported here; the transport underneath is injected by the
// shell (or by a test) and is described in BRIDGE.md.

export type Unlisten = () => void;

export interface CoreEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: CoreEvent<T>) => void;

export interface ListenOptions {
  /** Only events the core sent to this window's label. */
  currentWindow?: boolean;
}

/** What a shell (or a test) provides as `window.__NIMBREL_BRIDGE__`. */
export interface Transport {
  readonly label: string;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler, options?: ListenOptions): Promise<Unlisten>;
  window: {
    hide(): Promise<void>;
    startDragging(): Promise<void>;
    onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
  };
  open(url: string): Promise<void>;
}

/** The primitives the Linux shell injects before the page's script runs. */
interface WebKitHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    __NIMBREL_BRIDGE__?: Transport;
    __NIMBREL_LABEL__?: string;
    /** Set by the Linux shell: the window paints clear pixels black (no compositor). */
    __NIMBREL_OPAQUE__?: boolean;
    __nimbrel_event?: (name: string, payload: unknown, target?: string | null) => void;
    webkit?: { messageHandlers?: { nimbrel?: WebKitHandler } };
  }
}

export const NO_BRIDGE = "Nimbrel's bridge is not available.";

/** Attribute that turns an element into a handle that moves the window. */
export const DRAG_REGION_ATTR = 'data-nimbrel-drag-region';

/** The failure text of a rejected call, as the core wrote it. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

interface Subscriber {
  name: string;
  handler: EventHandler;
  currentWindow: boolean;
}

/** The most events held for a page whose views do not listen yet. */
const HELD_EVENTS = 4096;

// Builds the transport from the WebKit message handler: commands go out as
// {cmd, args} and come back as the JSON text of the answer; events come in
// through window.__nimbrel_event(name, payload, target).
export function webkitTransport(handler: WebKitHandler, label: string): Transport {
  const subscribers = new Set<Subscriber>();
  // Events that come before the page's views listen (the page is still
  // starting) are held, in order, and given to the listeners once the views
  // have subscribed: dropped, the first chunks of an answer would be lost and
  // the answer would show from a later chunk on.
  let held: [string, unknown, string | null | undefined][] | null = [];

  const deliver = (name: string, payload: unknown, target?: string | null) => {
    for (const sub of [...subscribers]) {
      if (sub.name !== name) continue;
      if (sub.currentWindow && target !== label) continue;
      try {
        sub.handler({ event: name, payload });
      } catch (error) {
        console.error('[Bridge] handler of', name, 'failed:', error);
      }
    }
  };
  window.__nimbrel_event = (name, payload, target) => {
    if (!held) return deliver(name, payload, target);
    // Text streamed while the page starts is held as one event, joined to
    // the chunk before it: however long the answer, none of it is lost.
    const last = held.at(-1);
    if (name === 'ai-chunk' && typeof payload === 'string' && last?.[0] === name && typeof last[1] === 'string' && last[2] === target) {
      last[1] += payload;
    } else if (held.length < HELD_EVENTS) {
      held.push([name, payload, target]);
    }
  };

  const post = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    let reply: unknown;
    try {
      reply = await handler.postMessage({ cmd, args });
    } catch (error) {
      throw errorText(error);
    }
    if (typeof reply !== 'string' || reply === '') return null;
    return JSON.parse(reply);
  };

  return {
    label,
    invoke: post,
    async listen(name, eventHandler, options) {
      const sub: Subscriber = { name, handler: eventHandler, currentWindow: !!options?.currentWindow };
      subscribers.add(sub);
      if (held) {
        // After the task that subscribes: a view subscribes to its events
        // one after another, all of them in that task.
        setTimeout(() => {
          const events = held ?? [];
          held = null;
          for (const [n, p, t] of events) deliver(n, p, t);
        }, 0);
      }
      return () => {
        subscribers.delete(sub);
      };
    },
    window: {
      async hide() {
        await post('plugin:window|hide', {});
      },
      async startDragging() {
        await post('plugin:window|start_dragging', {});
      },
      async onFocusChanged(focusHandler) {
        const onFocus = () => focusHandler(true);
        const onBlur = () => focusHandler(false);
        window.addEventListener('focus', onFocus);
        window.addEventListener('blur', onBlur);
        return () => {
          window.removeEventListener('focus', onFocus);
          window.removeEventListener('blur', onBlur);
        };
      },
    },
    async open(url) {
      await post('plugin:shell|open', { path: url });
    },
  };
}

let webkitCache: { handler: WebKitHandler; transport: Transport } | null = null;

/** The transport in force, or null when the page runs outside the program. */
export function transport(): Transport | null {
  if (typeof window === 'undefined') return null;
  if (window.__NIMBREL_BRIDGE__) return window.__NIMBREL_BRIDGE__;
  const handler = window.webkit?.messageHandlers?.nimbrel;
  const label = window.__NIMBREL_LABEL__;
  if (!handler || typeof label !== 'string') return null;
  if (webkitCache?.handler !== handler) {
    webkitCache = { handler, transport: webkitTransport(handler, label) };
  }
  return webkitCache.transport;
}

function required(): Transport {
  const t = transport();
  if (!t) throw NO_BRIDGE;
  return t;
}

/** The label of the window this page runs in; throws outside the program. */
export function windowLabel(): string {
  const label = required().label;
  if (typeof label !== 'string') throw NO_BRIDGE;
  return label;
}

/**
 * Marks the page when its window cannot show what lies under it (a screen
 * without a compositor paints clear pixels black): the views then fill the
 * window instead of floating a card with margins and round corners in it.
 */
export function markOpaqueWindow(root: Document = document): void {
  if (typeof window !== 'undefined' && window.__NIMBREL_OPAQUE__ === true) {
    root.documentElement.setAttribute('data-opaque-window', '');
  }
}

/** Invokes a core command; rejects with the command's failure text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = transport();
  if (!t) throw NO_BRIDGE;
  try {
    return (await t.invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

/** Subscribes to a named core event from any source. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return required().listen(event, handler as EventHandler);
}

/** Subscribes to a named core event sent to this window only. */
export async function listenCurrentWindow<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return required().listen(event, handler as EventHandler, { currentWindow: true });
}

export async function hideWindow(): Promise<void> {
  try {
    await required().window.hide();
  } catch (error) {
    throw errorText(error);
  }
}

export async function onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
  return required().window.onFocusChanged(handler);
}

const OPENABLE = /^(https?:|mailto:)/i;

/** Opens a web or mail address in the default browser or mail program. */
export async function openExternal(url: string): Promise<void> {
  if (!OPENABLE.test(url)) throw `Only web and mail addresses can be opened.`;
  try {
    await required().open(url);
  } catch (error) {
    throw errorText(error);
  }
}

/**
 * Makes every element carrying DRAG_REGION_ATTR a handle that moves the
 * window when pressed with the primary button. Children of the element do
 * not drag, so buttons inside a drag strip keep working.
 */
export function installDragRegions(root: Document = document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTR)) return;
    const t = transport();
    if (!t) return;
    event.preventDefault();
    t.window.startDragging().catch((error) => console.error('[Bridge] start_dragging failed:', errorText(error)));
  };
  root.addEventListener('mousedown', onMouseDown);
  return () => root.removeEventListener('mousedown', onMouseDown);
}
