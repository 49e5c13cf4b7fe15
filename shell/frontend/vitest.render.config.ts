import { defineConfig } from 'vitest/config';
import smoke from './vitest.smoke.config';

// What the built page renders, state by state (test/smoke/render-check.ts): a
// run of its own beside the page checks, with their browser and settings.
export default defineConfig({
  ...smoke,
  test: { ...smoke.test, include: ['test/smoke/render.test.ts'], exclude: [] },
});
