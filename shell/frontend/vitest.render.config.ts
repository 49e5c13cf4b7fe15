import { defineConfig, mergeConfig } from 'vitest/config';
import smoke from './vitest.smoke.config';

// What the built page renders, state by state (test/smoke/render-check.ts): a
// run of its own beside the page checks, with their browser and fake host.
export default mergeConfig(smoke, defineConfig({ test: { include: ['test/smoke/render.test.ts'], exclude: [] } }));
