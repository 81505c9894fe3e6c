import { describe, expect, it } from 'vitest';
import { waitForCommand, type OpenedView, type Reply, viewSession } from './harness';

const session = viewSession();
let view: OpenedView | null = null;

async function toast(updateStatus: Reply) {
  view = await session.open({
    label: 'toast',
    replies: { update_status: updateStatus },
    viewport: { width: 360, height: 104 },
  });
  return view;
}

const status = (v: OpenedView) => v.page.getByRole('status');

describe('notice view', () => {
  it('renders nothing until the update status is known', async () => {
    const v = await toast('hold');
    await waitForCommand(v, 'update_status');
    expect(await v.page.locator('#root').innerHTML()).toBe('');
    await v.settle('update_status', { result: null });
    await status(v).waitFor({ timeout: 15_000 });
  });

  it.each([
    ['no update', { result: null }],
    ['a failed update_status', { error: 'Only the notice and Settings can do this.' }],
  ] as const)('shows the running notice for %s', async (_name, reply) => {
    const v = await toast(reply);
    await status(v).waitFor({ timeout: 15_000 });
    expect(await status(v).innerText()).toBe('Nimbrel is running\nShake your mouse to open it.');
    expect(await v.page.getByRole('button', { name: 'Download' }).count()).toBe(0);
    if (!('error' in reply)) await v.shot('toast-running');
    await v.page.getByRole('button', { name: 'Dismiss' }).click();
    await waitForCommand(v, 'notice_close');
  });

  it('offers the update with Download', async () => {
    const v = await toast({ result: { version: '2.0.1', notes: 'Faster answers and a calmer overlay.' } });
    await v.page.getByText('Nimbrel 2.0.1 is available').waitFor({ timeout: 15_000 });
    expect(await v.page.getByText('Faster answers and a calmer overlay.').count()).toBe(1);
    await v.shot('toast-update');
    await v.page.getByRole('button', { name: 'Download' }).click();
    await waitForCommand(v, 'update_download');
  });

  it('cuts long notes with an ellipsis on one line and fills in empty ones', async () => {
    const long = 'This release brings a much faster overlay, better answers from every provider and many fixes. '.repeat(3);
    const v = await toast({ result: { version: '2.1.0', notes: long } });
    const detail = v.page.getByText(long.trim().slice(0, 40));
    await detail.waitFor({ timeout: 15_000 });
    const box = await detail.evaluate((el) => ({
      overflow: getComputedStyle(el).textOverflow,
      cut: el.scrollWidth > el.clientWidth,
      lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
    }));
    expect(box).toEqual({ overflow: 'ellipsis', cut: true, lines: 1 });
    await v.shot('toast-long-notes');

    await v.emit('update-available', { version: '2.1.1', notes: '' });
    await v.page.getByText('Nimbrel 2.1.1 is available').waitFor({ timeout: 15_000 });
    expect(await v.page.getByText('Download it and run the installer.').count()).toBe(1);
  });

  it('switches the running notice to the update form when update-available arrives', async () => {
    const v = await toast({ result: null });
    await v.page.getByText('Nimbrel is running').waitFor({ timeout: 15_000 });
    await v.emit('update-available', { version: '2.0.1', notes: 'Notes.' });
    await v.page.getByRole('button', { name: 'Download' }).waitFor({ timeout: 15_000 });
    expect(await v.page.getByText('Nimbrel 2.0.1 is available').count()).toBe(1);
  });
});
