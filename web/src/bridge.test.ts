import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DRAG_REGION_ATTR,
  NO_BRIDGE,
  installDragRegions,
  invoke,
  listen,
  listenCurrentWindow,
  openExternal,
  transport,
  windowLabel,
} from './bridge';
import { installFake, removeFake } from './testing/fakeTransport';

const nextTask = () => new Promise((done) => setTimeout(done, 0));

function installWebKit(label: string, postMessage = vi.fn()) {
  window.webkit = { messageHandlers: { nimbrel: { postMessage } } };
  window.__NIMBREL_LABEL__ = label;
  return postMessage;
}

afterEach(() => {
  removeFake();
  delete window.webkit;
  delete window.__NIMBREL_LABEL__;
  delete window.__nimbrel_event;
  document.body.innerHTML = '';
});

describe('transport choice', () => {
  it('has no bridge outside the program: the label throws and calls reject', async () => {
    expect(transport()).toBeNull();
    expect(() => windowLabel()).toThrow();
    await expect(invoke('account_state')).rejects.toBe(NO_BRIDGE);
    await expect(listen('account-changed', () => {})).rejects.toBe(NO_BRIDGE);
  });

  it('prefers an injected transport over the WebKit primitives', () => {
    installWebKit('settings');
    const fake = installFake();
    fake.label = 'toast';
    expect(windowLabel()).toBe('toast');
  });

  it('needs both the message handler and the label for the WebKit transport', () => {
    window.webkit = { messageHandlers: { nimbrel: { postMessage: vi.fn() } } };
    expect(transport()).toBeNull();
    window.__NIMBREL_LABEL__ = 'welcome';
    expect(windowLabel()).toBe('welcome');
  });
});

describe('invoke', () => {
  it('rejects with the failure text whatever form the transport used', async () => {
    const fake = installFake();
    for (const [raw, text] of [
      ['Sign-in took too long. Try again.', 'Sign-in took too long. Try again.'],
      [new Error('Only Settings can do this.'), 'Only Settings can do this.'],
      [{ message: 'Not signed in.' }, 'Not signed in.'],
    ] as const) {
      fake.invoke = () => Promise.reject(raw);
      await expect(invoke('x')).rejects.toBe(text);
    }
  });

  it('sends {cmd, args} through WebKit and parses the JSON answer', async () => {
    const post = installWebKit('welcome', vi.fn().mockResolvedValue('{"signed_in":true,"email":"a@b.c","name":"A","server":false}'));
    await expect(invoke('account_sign_in', { create: true })).resolves.toEqual({
      signed_in: true,
      email: 'a@b.c',
      name: 'A',
      server: false,
    });
    expect(post).toHaveBeenCalledWith({ cmd: 'account_sign_in', args: { create: true } });
    post.mockResolvedValueOnce('null');
    await expect(invoke('welcome_close')).resolves.toBeNull();
    post.mockRejectedValueOnce(new Error('Sign-in was cancelled in the browser.'));
    await expect(invoke('account_sign_in', { create: false })).rejects.toBe('Sign-in was cancelled in the browser.');
  });
});

describe('WebKit events', () => {
  it('delivers events by name, to current-window listeners only when addressed to this label', async () => {
    installWebKit('settings');
    const any = vi.fn();
    const mine = vi.fn();
    const stopAny = await listen('report-reply', any);
    await listenCurrentWindow('report-reply', mine);
    await nextTask();
    window.__nimbrel_event!('report-reply', 'to all', null);
    window.__nimbrel_event!('report-reply', 'to me', 'settings');
    window.__nimbrel_event!('report-reply', 'to overlay', 'overlay');
    window.__nimbrel_event!('other', 'x', null);
    expect(any.mock.calls.map((c) => c[0].payload)).toEqual(['to all', 'to me', 'to overlay']);
    expect(mine.mock.calls.map((c) => c[0])).toEqual([{ event: 'report-reply', payload: 'to me' }]);
    stopAny();
    window.__nimbrel_event!('report-reply', 'late', null);
    expect(any).toHaveBeenCalledTimes(3);
  });

  it('keeps delivering to other listeners when one handler throws', async () => {
    installWebKit('overlay');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    await listen('ai-chunk', () => {
      throw new Error('boom');
    });
    await listen('ai-chunk', good);
    await nextTask();
    window.__nimbrel_event!('ai-chunk', 'x');
    expect(good).toHaveBeenCalledOnce();
  });

  // The shell gives the page the events that came while it loaded as soon as
  // the transport exists, which is before the views have subscribed.
  it('holds the events that come before the views listen and gives them, in order, once they do', async () => {
    installWebKit('overlay');
    transport();
    const seen: string[] = [];
    window.__nimbrel_event!('shake-detected', null, null);
    for (const chunk of ['one ', 'two ', 'three']) window.__nimbrel_event!('ai-chunk', chunk, null);
    await nextTask();
    await listen('shake-detected', () => seen.push('shake'));
    await listen('ai-chunk', (e) => seen.push(String(e.payload)));
    window.__nimbrel_event!('ai-chunk', ' four', null);
    expect(seen).toEqual([]);
    await nextTask();
    window.__nimbrel_event!('ai-chunk', ' five', null);
    // The chunks held come as one text.
    expect(seen).toEqual(['shake', 'one two three four', ' five']);
  });

  it('loses no streamed text and no end of an answer however many chunks come before the views listen', async () => {
    installWebKit('overlay');
    transport();
    const chunks = Array.from({ length: 10000 }, (_, i) => `${i} `);
    for (const chunk of chunks) window.__nimbrel_event!('ai-chunk', chunk, null);
    window.__nimbrel_event!('ai-done', null, null);
    let text = '';
    const done = vi.fn();
    await listen('ai-chunk', (e) => {
      text += String(e.payload);
    });
    await listen('ai-done', done);
    await nextTask();
    expect(text).toBe(chunks.join(''));
    expect(done).toHaveBeenCalledOnce();
  });
});

describe('shell operations', () => {
  it('opens only web and mail addresses', async () => {
    const fake = installFake();
    const open = vi.spyOn(fake, 'open');
    for (const url of ['https://example.com/a', 'http://x.test', 'mailto:a@b.c']) await openExternal(url);
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'tel:123', 'ms-settings:privacy']) {
      await expect(openExternal(url)).rejects.toBeTypeOf('string');
    }
    expect(open.mock.calls.map((c) => c[0])).toEqual(['https://example.com/a', 'http://x.test', 'mailto:a@b.c']);
  });

  it('starts a window drag only for a primary press on the drag region itself', () => {
    const fake = installFake();
    document.body.innerHTML = `<div id="strip" ${DRAG_REGION_ATTR}><button id="inner">x</button></div><div id="plain"></div>`;
    const stop = installDragRegions();
    const press = (id: string, button = 0) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { button, bubbles: true }));
    press('strip');
    press('strip', 2);
    press('inner');
    press('plain');
    expect(fake.dragged).toBe(1);
    stop();
    press('strip');
    expect(fake.dragged).toBe(1);
  });
});
