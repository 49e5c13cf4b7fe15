import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'test/fake-host/**/*.test.ts', 'test/build/**/*.test.ts', 'tools/**/*.test.ts'],
    restoreMocks: true,
  },
});
