// Waits until the program's window shows its own page, fully loaded. While
// the first page is still being navigated to, the driver can answer a script
// with an error: that reads as "not yet". A lost session (the program ended)
// fails at once.
export async function waitForProgramPage(driver, timeout) {
  let last = 'no answer';
  try {
    await driver.wait(async () => {
      try {
        const url = await driver.getCurrentUrl();
        last = `at ${url}`;
        if (!url.startsWith('nimbrel://localhost/')) return false;
        const state = await driver.executeScript('return document.readyState');
        last = `at ${url}, document ${state}`;
        return state === 'complete';
      } catch (error) {
        if (error.name === 'NoSuchSessionError') throw error;
        last = `${error.name}: ${error.message}`;
        return false;
      }
    }, timeout);
  } catch (error) {
    if (error.name === 'NoSuchSessionError') throw error;
    throw new Error(`the program's page did not load in ${timeout} ms (last: ${last})`);
  }
}
