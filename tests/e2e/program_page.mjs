import { Builder } from 'selenium-webdriver';

// Waits until the program's window shows its own page, fully loaded. While
// the first page is still being navigated to, the driver can answer a script
// with an error: that reads as "not yet". A lost session ends the wait at
// once. A page that does not come is reported with the driver's answers, each
// new one with when it came.
async function waitForProgramPage(driver, timeout) {
  const started = Date.now();
  const answers = [];
  const answered = (answer) => {
    if (!answers.some((a) => a.endsWith(` ${answer}`))) answers.push(`${(Date.now() - started) / 1000}s ${answer}`);
  };
  try {
    await driver.wait(async () => {
      try {
        const url = await driver.getCurrentUrl();
        answered(`at ${url}`);
        if (!url.startsWith('nimbrel://localhost/')) return false;
        const state = await driver.executeScript('return document.readyState');
        answered(`at ${url}, document ${state}`);
        return state === 'complete';
      } catch (error) {
        if (error.name === 'NoSuchSessionError') throw error;
        answered(`${error.name}: ${error.message}`);
        return false;
      }
    }, timeout);
  } catch (error) {
    if (error.name === 'NoSuchSessionError') throw error;
    const handles = await driver.getAllWindowHandles().catch((e) => `${e.name}: ${e.message}`);
    throw new Error(`the program's page did not load in ${timeout} ms (the driver's answers: ` +
      `${answers.join('; ')}; its windows: ${handles})`);
  }
}

// A session of the driver at `url` on the program's loaded page. WebKit ends
// the automation session whenever the program's network process goes (it
// replaces one that does not answer in time, as on a busy machine), though
// the program runs on (and loads again a page whose load went with it); a
// new session then attaches to the same program (at most twice).
export async function attachToProgram(url, timeout) {
  for (let renewals = 0; ; renewals++) {
    const driver = await new Builder().usingServer(url).withCapabilities({ browserName: 'nimbrel' }).build();
    try {
      await waitForProgramPage(driver, timeout);
      return driver;
    } catch (error) {
      if (error.name !== 'NoSuchSessionError' || renewals === 2) throw error;
      console.error(`[e2e] the automation session ended (${error.message}); attaching a new one`);
    }
  }
}

// Waits until no animation of the page runs (one that never ends, such as a
// spinner, aside) and two more frames have been painted, so that a picture
// taken next shows the settled page however slow the machine is.
export async function waitForSettledPage(driver, timeout) {
  await driver.wait(
    () =>
      driver.executeScript(
        'return document.getAnimations().every((a) => a.playState !== "running" || ' +
          'a.effect?.getComputedTiming().endTime === Infinity)',
      ),
    timeout,
  );
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1];' +
      'requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
}
