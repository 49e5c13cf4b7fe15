import { defineConfig } from 'vitest/config';

// The real shell program with this front end, under the display that CTest's
// wrapper opens (Xvfb, D-Bus, openbox).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/real-shell/**/*.test.ts'],
    testTimeout: 120_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
