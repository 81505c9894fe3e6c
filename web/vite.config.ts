import { defineConfig } from 'vitest/config';

// One page, one script and one style sheet; font files below 4 KiB are carried
// inline in the style sheet as data: addresses, the rest are emitted under
// assets/. Nothing is loaded from another origin.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    target: 'es2022',
    rollupOptions: {
      output: {
        // The one style sheet carries the entry's name, like the script.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  css: {
    modules: { generateScopedName: '[name]_[local]_[hash:base64:5]' },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // View tests render whole views in jsdom; on a busy machine they take
    // seconds, which is no failure.
    testTimeout: 30_000,
    // Two worker processes whatever the machine: as many workers as cores,
    // beside a parallel test run, starve each other until a worker is too
    // long away from its messages to take the runner's answers in time.
    pool: 'forks',
    maxWorkers: 2,
    minWorkers: 1,
  },
});
