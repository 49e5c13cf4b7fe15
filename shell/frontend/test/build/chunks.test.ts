// @vitest-environment node
// Which script module each source file ends up in: the shell's policy lists
// one hash per script file, and index.html preloads the shared modules.
import { describe, expect, it } from 'vitest';
import { manualChunks } from '../../vite.config';

describe('script modules', () => {
  it.each([
    ['/w/node_modules/react/cjs/react.production.js', 'react'],
    ['/w/node_modules/react-dom/client.js', 'react'],
    ['/w/node_modules/scheduler/index.js', 'react'],
    ['/w/node_modules/react-router/dist/production/index.mjs', 'react-router'],
    ['/w/node_modules/cookie/dist/index.js', 'react-router'],
    ['\0vite/preload-helper.js', 'preload-helper'],
    ['/w/src/host/core.ts', 'core'],
    ['/w/src/host/event.ts', 'event'],
    ['/w/src/host/window.ts', 'window'],
    ['C:\\w\\src\\host\\window.ts', 'window'],
    ['/w/src/app-shell-store/index.ts', 'app-shell-store'],
    ['/w/src/app-shell-store/ui-kit.tsx', 'app-shell-store'],
    ['/w/src/source-config.ts', 'source-config'],
    ['/w/src/legacy-install-events/scheduler.ts', 'legacy-install-events'],
    ['/w/src/sns-pipe-bridge.ts', 'sns-pipe-bridge'],
    ['/w/src/migration-route.tsx', 'migration-route'],
    ['/w/src/realname-route.tsx', 'realname-route'],
  ])('%s goes to %s', (id, chunk) => {
    expect(manualChunks(id)).toBe(chunk);
  });

  it.each([
    '/w/src/index.tsx',
    '/w/src/AuthPage.tsx',
    '/w/src/StatusPanel.tsx',
    '/w/build/frontend/command-table.json',
    '/w/src/source-config-extra.ts',
    '/w/node_modules/react-is/index.js',
  ])('%s is left to the bundler', (id) => {
    expect(manualChunks(id)).toBeUndefined();
  });
});
