// Through WebKitWebDriver: a page calls a command and gets the answer; an
// event from the core reaches the page as data (never as script); a page
// from another origin, and shell commands outside the grants, are refused.
// Run by bridge_test.py, which provides the display, the driver and a
// loopback web page.
import assert from 'node:assert/strict';
import { attachToProgram } from './program_page.mjs';

const { DRIVER_URL, FOREIGN_URL } = process.env;

// Calls a command the way the page's bridge does; resolves to {ok} or {err}.
const CALL = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args }).then(
    (reply) => done({ ok: typeof reply === 'string' && reply !== '' ? JSON.parse(reply) : null }),
    (error) => done({ err: String(error && error.message !== undefined ? error.message : error) }));`;

const driver = await attachToProgram(DRIVER_URL, 15000);
let failed = false;
try {
  await driver.manage().setTimeouts({ script: 10000 });

  // The label is the one the core gave the window, fixed.
  assert.equal(await driver.executeScript('return window.__NIMBREL_LABEL__'), 'welcome');
  assert.equal(
    await driver.executeScript("try { window.__NIMBREL_LABEL__ = 'settings'; } catch (e) {} return window.__NIMBREL_LABEL__"),
    'welcome');

  // A command and its answer.
  assert.deepEqual(await driver.executeAsyncScript(CALL, 'get_config', {}), { ok: { label: 'welcome', stub: true } });
  // An unknown command is answered by the bridge.
  assert.deepEqual(await driver.executeAsyncScript(CALL, 'no_such_command', {}), { err: 'Command no_such_command not found' });
  // Shell commands: outside the grants, or an address that is not a web one, are refused.
  assert.deepEqual(await driver.executeAsyncScript(CALL, 'plugin:window|close', {}), {
    err: 'Command plugin:window|close is not allowed from this page.',
  });
  assert.deepEqual(await driver.executeAsyncScript(CALL, 'plugin:global-shortcut|register', { shortcut: 'A' }), {
    err: 'Command plugin:global-shortcut|register is not allowed from this page.',
  });
  assert.ok((await driver.executeAsyncScript(CALL, 'plugin:shell|open', { path: 'javascript:alert(1)' })).err);

  // An event from the core: hostile text arrives as the same text and runs nothing.
  const hostile = { text: '</script><script>window.__pwned = 1</script>\u2028\u2029"\'`${x}', n: [1, null, true] };
  const event = await driver.executeAsyncScript(`
    const [payload, call, done] = arguments;
    const previous = window.__nimbrel_event;
    window.__nimbrel_event = function (name, value, target) {
      if (name === 'e2e/test') done({ name, value, target, pwned: window.__pwned === 1 });
      return previous.apply(this, arguments);
    };
    window.webkit.messageHandlers.nimbrel.postMessage({ cmd: 'emit_test', args: { name: 'e2e/test', payload, to: 'welcome' } });`,
    hostile, null);
  assert.deepEqual(event, { name: 'e2e/test', value: hostile, target: 'welcome', pwned: false });

  // Hiding and showing the window reach the page as visibility changes (the
  // settings page reads the settings again each time it is shown).
  const seen = await driver.executeAsyncScript(`
    const [done] = arguments;
    const states = [];
    const send = (cmd, args) => window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args });
    document.addEventListener('visibilitychange', () => {
      states.push(document.visibilityState);
      if (document.visibilityState === 'hidden') send('show', { label: 'welcome' });
      else done(states);
    });
    send('plugin:window|hide', {});
    setTimeout(() => done(states), 8000);`);
  assert.deepEqual(seen, ['hidden', 'visible']);

  // A page cannot send the window elsewhere.
  await driver.executeScript("location.href = 'http://192.0.2.1/'");
  await driver.sleep(300);
  assert.ok((await driver.getCurrentUrl()).startsWith('nimbrel://localhost/'));

  // A page from another origin (put there by the test switch) is refused.
  await driver.get(FOREIGN_URL);
  assert.equal(await driver.getCurrentUrl(), FOREIGN_URL);
  assert.equal(await driver.executeScript('return window.__NIMBREL_LABEL__'), null);
  assert.deepEqual(await driver.executeAsyncScript(CALL, 'get_config', {}), {
    err: 'Command get_config is not allowed from this page.',
  });
  console.log('webdriver bridge checks passed');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await driver.quit().catch(() => {});
}
process.exit(failed ? 1 : 0);
