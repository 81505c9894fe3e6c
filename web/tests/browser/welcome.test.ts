import { describe, expect, it } from 'vitest';
import { waitForCommand, type OpenedView, type Reply, viewSession } from './harness';

const signedOut = { signed_in: false, email: '', name: '', server: true };
const ada = { signed_in: true, email: 'ada@example.com', name: 'Ada Lovelace', server: true };

const session = viewSession();
let view: OpenedView | null = null;

async function welcome(replies: Record<string, Reply> = {}, extra: { reducedMotion?: 'reduce' | 'no-preference' } = {}) {
  view = await session.open({
    label: 'welcome',
    replies: { account_state: { result: signedOut }, mac_permissions: { result: null }, ...replies },
    ...extra,
  });
  return view;
}

const heading = (v: OpenedView) => v.page.getByRole('heading', { level: 1 });
const button = (v: OpenedView, name: string) => v.page.getByRole('button', { name, exact: true });

async function waitForHeading(v: OpenedView, text: string) {
  await v.page.getByRole('heading', { level: 1, name: text }).waitFor({ timeout: 15_000 });
}

describe('welcome view', () => {
  it('first paints the start step with both buttons disabled until the account is known', async () => {
    const v = await welcome({ account_state: 'hold' });
    await waitForCommand(v, 'account_state');
    expect(await heading(v).innerText()).toBe('Shake. Ask.\nDone.');
    expect(await v.page.getByText('Wave your mouse and an assistant appears beside it, ready to answer or do the job.').count()).toBe(1);
    expect(await button(v, 'Create account').isDisabled()).toBe(true);
    expect(await button(v, 'Sign in').isDisabled()).toBe(true);
    expect(await button(v, 'Close').getAttribute('title')).toBe('Close (Esc)');
    await v.shot('welcome-first-paint');

    await v.settle('account_state', { result: signedOut });
    await v.page.waitForFunction(() => !document.querySelector('button[disabled]'), null, { timeout: 15_000 });
    await v.shot('welcome-start');
  });

  it('subscribes to account-changed before asking account_state', async () => {
    const v = await welcome();
    await waitForCommand(v, 'account_state');
    expect(await v.listenerCount('account-changed')).toBe(1);
  });

  it.each([
    ['Ada Lovelace', "You're in, Ada."],
    ['', "You're in."],
  ])('greets a signed-in account named %j with %j and focuses Start using it', async (name, title) => {
    const v = await welcome({ account_state: { result: { ...ada, name } } });
    await waitForHeading(v, title);
    expect(await v.page.getByText('Shake your mouse side to side, anywhere, to call your assistant.').count()).toBe(1);
    expect(await v.page.evaluate(() => document.activeElement?.textContent)).toBe('Start using it');
    if (name) await v.shot('welcome-done');
    await button(v, 'Start using it').click();
    await waitForCommand(v, 'welcome_close');
  });

  it('signs in through the browser and turns to the done step on account-changed', async () => {
    const v = await welcome({ account_sign_in: 'hold' });
    await button(v, 'Create account').click();
    await waitForHeading(v, 'Finish in your browser.');
    expect(await v.page.getByText('Create your account there, then this window updates by itself.').count()).toBe(1);
    expect(await v.page.getByText('Waiting for you').innerText()).toBe('Waiting for you');
    const call = (await v.calls()).find((c) => c.cmd === 'account_sign_in');
    expect(call?.args).toEqual({ create: true });
    await v.shot('welcome-waiting');

    await v.emit('account-changed', ada);
    await v.settle('account_sign_in', { result: ada });
    await waitForHeading(v, "You're in, Ada.");
  });

  it('returns to the start step at once on Cancel, with no error', async () => {
    const v = await welcome({ account_sign_in: 'hold' });
    await button(v, 'Sign in').click();
    await waitForHeading(v, 'Finish in your browser.');
    expect(await v.page.getByText('Sign in there, then this window updates by itself.').count()).toBe(1);
    await button(v, 'Cancel').click();
    await v.page.getByTestId('step-start').waitFor({ timeout: 15_000 });
    await waitForCommand(v, 'account_cancel_sign_in');
    await v.settle('account_sign_in', { error: 'Sign-in was cancelled.' });
    await v.page.waitForTimeout(200);
    expect(await v.page.getByRole('alert').count()).toBe(0);
    expect(await button(v, 'Create account').isEnabled()).toBe(true);
  });

  it('keeps waiting after a sign-in declined in the browser', async () => {
    const v = await welcome({ account_sign_in: 'hold' });
    await button(v, 'Sign in').click();
    await waitForHeading(v, 'Finish in your browser.');
    await v.settle('account_sign_in', { error: 'Sign-in was cancelled in the browser.' });
    await v.page.waitForTimeout(200);
    expect(await heading(v).innerText()).toBe('Finish in your browser.');
    await button(v, 'Open page again').click();
    await waitForCommand(v, 'account_sign_in', 2);
    const calls = (await v.calls()).filter((c) => c.cmd === 'account_sign_in');
    expect(calls.map((c) => c.args)).toEqual([{ create: false }, { create: false }]);
    expect(await button(v, 'Cancel').isEnabled()).toBe(true);
  });

  it('shows a failure under the start step', async () => {
    const v = await welcome({ account_sign_in: { error: 'Sign-in took too long. Try again.' } });
    await button(v, 'Create account').click();
    const alert = v.page.getByRole('alert');
    await alert.waitFor({ timeout: 15_000 });
    expect(await alert.innerText()).toBe('Sign-in took too long. Try again.');
    expect(await heading(v).innerText()).toBe('Shake. Ask.\nDone.');
    await v.shot('welcome-error');
  });

  it('closes on Escape in every step and on the close button', async () => {
    const v = await welcome({ account_sign_in: 'hold' });
    await button(v, 'Sign in').waitFor();
    await v.page.keyboard.press('Escape');
    await waitForCommand(v, 'welcome_close', 1);
    await button(v, 'Sign in').click();
    await waitForHeading(v, 'Finish in your browser.');
    await v.page.keyboard.press('Escape');
    await waitForCommand(v, 'welcome_close', 2);
    await button(v, 'Close').click();
    await waitForCommand(v, 'welcome_close', 3);
  });

  it('opens settings and then closes itself', async () => {
    const v = await welcome({ account_state: { result: ada } });
    await button(v, 'Open settings').click();
    await waitForCommand(v, 'welcome_close');
    expect(await v.commands()).toEqual(expect.arrayContaining(['show_settings', 'welcome_close']));
  });

  it('drags the window from the top strip', async () => {
    const v = await welcome();
    await button(v, 'Sign in').waitFor();
    await v.page.mouse.move(300, 20);
    await v.page.mouse.down();
    await v.page.mouse.up();
    await waitForCommand(v, 'window.start_dragging');
  });

  it('keeps to the policy with its animations running', async () => {
    const v = await welcome({}, { reducedMotion: 'no-preference' });
    await button(v, 'Sign in').waitFor();
    await v.page.waitForTimeout(1200);
    const animating = await v.page.evaluate(() => document.getAnimations().length);
    expect(animating).toBeGreaterThan(0);
    await v.shot('welcome-motion');
  });
});
