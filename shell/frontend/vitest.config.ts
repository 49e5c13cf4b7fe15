import { defineConfig } from 'vitest/config';
import { commandTableAlias } from './command-table.config';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  resolve: { alias: commandTableAlias },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'test/fake-host/**/*.test.ts', 'test/host-contract/**/*.test.ts', 'test/build/**/*.test.ts', 'tools/**/*.test.ts'],
    restoreMocks: true,
  },
});
