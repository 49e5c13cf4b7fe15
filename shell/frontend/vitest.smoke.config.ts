import { defineConfig } from 'vitest/config';
import { commandTableAlias } from './command-table.config';

// The built page in headless Chromium: one browser for the whole file.
export default defineConfig({
  resolve: { alias: commandTableAlias },
  test: {
    environment: 'node',
    include: ['test/smoke/**/*.test.ts'],
    // The render check runs on its own (vitest.render.config.ts).
    exclude: ['test/smoke/render.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
