import { defineConfig } from 'vitest/config';

// Browser tests: the built dist/ in Debian's Chromium against a mock bridge.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
