// The browser tests' session: one page server and one browser per test file.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { expectClean, launchChromium, openView, serveDist, type OpenedView, type StaticServer, type ViewOptions } from './page';

export * from './page';

/**
 * One page server and one browser for a test file. Every view opened through
 * `open` is checked clean (no policy violation, no outside request, no page
 * error) and closed after its test.
 */
export function viewSession(): {
  readonly origin: string;
  open(options: ViewOptions): Promise<OpenedView>;
  /** The test closes its view itself; skip the clean check. */
  release(): void;
} {
  let server: StaticServer | undefined;
  let browser: Browser | undefined;
  let view: OpenedView | null = null;
  beforeAll(async () => {
    server = await serveDist();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    if (!view) return;
    try {
      await expectClean(view);
    } finally {
      await view.close();
      view = null;
    }
  });
  return {
    get origin() {
      return server!.origin;
    },
    async open(options: ViewOptions) {
      view = await openView(browser!, server!.origin, options);
      return view;
    },
    release() {
      view = null;
    },
  };
}
