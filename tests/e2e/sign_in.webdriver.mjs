// Through WebKitWebDriver, reading the real program's welcome window: a new
// user presses "Sign in", the default browser (headless Chromium) completes
// the identity service's authorize step, and the window turns to the
// signed-in step. With OPEN_AGAIN set, the browser leaves the first page
// unfinished and the user presses "Open page again" while the window waits.
// Run by sign_in_test.py, which provides the display, the
// session bus with an unlocked keyring, the browser and the identity service.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, until } from 'selenium-webdriver';
import { attachToProgram, waitForSettledPage } from './program_page.mjs';

const { DRIVER_URL, BROWSER_DIR, SHOTS, OPEN_AGAIN } = process.env;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const driver = await attachToProgram(DRIVER_URL, 20000);
let failed = false;
try {
  assert.equal(await driver.executeScript('return window.__NIMBREL_LABEL__'), 'welcome');
  await driver.wait(until.elementLocated(By.css('[data-testid="step-start"]')), 20000);
  await waitForSettledPage(driver, 20000); // the first paint's entrance animation
  writeFileSync(join(SHOTS, 'sign-in-start.png'), await driver.takeScreenshot(), 'base64');

  // "Sign in". Another test may hold the callback port for a while (the
  // window then says so): press again, for a minute at most. The port lies in
  // the kernel's range for outgoing connections, which the other tests' many
  // loopback connections draw from.
  const signIn = By.xpath('//button[normalize-space(.)="Sign in"]');
  for (let attempt = 0; ; attempt++) {
    await driver.findElement(signIn).click();
    const shown = await driver.wait(async () => {
      try {
        if ((await driver.findElements(By.css('[data-testid="step-waiting"]'))).length) return 'waiting';
        if ((await driver.findElements(By.css('[data-testid="step-done"]'))).length) return 'done';
        const alerts = await driver.findElements(By.css('[role="alert"]'));
        if (!alerts.length) return false;
        // A step rises into view: until it shows, its text reads as empty.
        const text = await alerts[0].getText();
        return text ? `error: ${text}` : false;
      } catch (error) {
        // The window replaced an element while it was being read: look again.
        if (error.name === 'StaleElementReferenceError') return false;
        throw error;
      }
    }, 20000);
    if (shown !== 'error: ' + 'Port 47833 on this computer is in use. Close the program using it, then try again.' ||
        attempt === 120) {
      assert.ok(shown === 'waiting' || shown === 'done', `after Sign in the window shows ${shown}`);
      break;
    }
    await sleep(500);
  }

  const openedPages = () => {
    const path = join(BROWSER_DIR, 'opened.txt');
    return existsSync(path) ? readFileSync(path, 'utf8').trim().split('\n') : [];
  };
  if (OPEN_AGAIN) {
    // The first page was handed over and left; the window still waits.
    await driver.wait(() => openedPages().length === 1, 30000);
    await driver.findElement(By.css('[data-testid="step-waiting"]'));
    await driver.findElement(By.xpath('//button[normalize-space(.)="Open page again"]')).click();
  }

  // The browser was handed the identity service's authorize address and ended
  // on the program's own page.
  // The browser may take its time on a busy machine (it has two minutes).
  const done = await driver.wait(until.elementLocated(By.css('[data-testid="step-done"]')), 150000);
  // Its heading rises into view and reads as empty until it shows.
  const heading = await done.findElement(By.css('h1'));
  const title = await driver.wait(async () => (await heading.getText()) || false, 30000, 'the heading never showed');
  assert.equal(title, "You're in, Ada.");
  const opened = openedPages();
  assert.equal(opened.length, OPEN_AGAIN ? 2 : 1, opened.join('\n'));
  for (const address of opened) {
    const authorize = new URL(address);
    assert.equal(authorize.pathname, '/oauth/authorize');
    assert.equal(authorize.searchParams.get('redirect_uri'), 'http://127.0.0.1:47833/callback');
    assert.equal(authorize.searchParams.get('code_challenge_method'), 'S256');
  }
  await driver.wait(() => existsSync(join(BROWSER_DIR, 'page.html')), 30000);
  assert.match(readFileSync(join(BROWSER_DIR, 'page.html'), 'utf8'), /<h1>You're signed in<\/h1>/);

  // The step's entrance settles before the picture.
  await waitForSettledPage(driver, 20000);
  writeFileSync(join(SHOTS, 'sign-in-done.png'), await driver.takeScreenshot(), 'base64');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await driver.quit().catch(() => {});
}
process.exit(failed ? 1 : 0);
