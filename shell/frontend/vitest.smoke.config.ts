import { defineConfig } from 'vitest/config';

// The built page in headless Chromium: one browser for the whole file.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/smoke/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
