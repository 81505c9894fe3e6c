import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport, flush, installFake, removeFake } from '../../testing/fakeTransport';
import { doneTitle, firstName, initialWelcome, useWelcomeStore, welcomeStep } from './welcomeStore';

let fake: FakeTransport;
const store = () => useWelcomeStore.getState();

beforeEach(() => {
  fake = installFake();
  useWelcomeStore.setState({ ...initialWelcome });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(removeFake);

describe('greeting', () => {
  it.each([
    ['Ada Lovelace', 'Ada', "You're in, Ada."],
    ['Ada', 'Ada', "You're in, Ada."],
    ['', '', "You're in."],
    [' Ada', '', "You're in."],
    ['Jean-Luc\tPicard', 'Jean-Luc', "You're in, Jean-Luc."],
  ])('%j greets %j', (name, first, title) => {
    expect(firstName(name)).toBe(first);
    expect(doneTitle(name)).toBe(title);
  });
});

describe('step choice', () => {
  const signedIn = { signed_in: true, email: 'a@b.c', name: 'A', server: false };
  const signedOut = { signed_in: false, email: '', name: '', server: false };
  it.each([
    [null, null, 'start'],
    [null, 'create', 'waiting'],
    [signedOut, null, 'start'],
    [signedOut, 'sign-in', 'waiting'],
    [signedIn, 'sign-in', 'done'],
    [signedIn, null, 'done'],
  ] as const)('account %j, pending %j: %s', (account, pending, step) => {
    expect(welcomeStep(account, pending)).toBe(step);
  });
});

describe('signing in', () => {
  it('waits while the core signs in and clears pending on success', async () => {
    useWelcomeStore.setState({ error: 'old failure' });
    fake.replies.set('account_sign_in', 'hold');
    const done = store().signIn('create');
    expect(store()).toMatchObject({ pending: 'create', error: '' });
    expect(fake.calls).toEqual([{ cmd: 'account_sign_in', args: { create: true } }]);
    fake.settle('account_sign_in', { result: { signed_in: true, email: '', name: '', server: false } });
    await done;
    expect(store()).toMatchObject({ pending: null, error: '' });
  });

  it.each([
    ['Sign-in took too long. Try again.', { pending: null, error: 'Sign-in took too long. Try again.' }],
    ['Sign-in was cancelled in the browser.', { pending: 'sign-in', error: '' }],
    ['Sign-in cancelled.', { pending: 'sign-in', error: '' }],
  ] as const)('a failure %j leaves %j', async (text, expected) => {
    fake.replies.set('account_sign_in', { error: text });
    await store().signIn('sign-in');
    expect(fake.calls[0].args).toEqual({ create: false });
    expect(store()).toMatchObject(expected);
  });

  it('Cancel returns to the start at once, and the cancelled call that follows is ignored', async () => {
    fake.replies.set('account_sign_in', 'hold');
    const running = store().signIn('create');
    store().cancel();
    expect(store()).toMatchObject({ pending: null, error: '' });
    expect(fake.commands()).toEqual(['account_sign_in', 'account_cancel_sign_in']);
    fake.settle('account_sign_in', { error: 'Sign-in was cancelled.' });
    await running;
    expect(store()).toMatchObject({ pending: null, error: '' });
  });

  it('closes the window after Open settings only when that succeeded', async () => {
    fake.replies.set('show_settings', { error: 'no window' });
    await store().openSettings();
    expect(fake.commands()).toEqual(['show_settings']);
    fake.replies.set('show_settings', { result: null });
    await store().openSettings();
    await flush();
    expect(fake.commands()).toEqual(['show_settings', 'show_settings', 'welcome_close']);
  });

  it('only logs a failed close or cancel', async () => {
    fake.replies.set('welcome_close', { error: 'Only the account screens can do this.' });
    fake.replies.set('account_cancel_sign_in', { error: 'x' });
    store().close();
    store().cancel();
    await flush();
    expect(console.error).toHaveBeenCalledTimes(2);
    expect(store().error).toBe('');
  });
});
