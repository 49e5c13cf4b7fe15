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
    ['/w/src/platform/shared-api.ts', 'app-shell-store'],
    ['/w/src/telemetry/telemetry.ts', 'app-shell-store'],
    ['/w/src/diagnostics/local-store.ts', 'app-shell-store'],
    ['/w/src/source-config.ts', 'source-config'],
    ['/w/src/shell/frame.ts', 'source-config'],
    ['/w/src/platform/quit-hooks.ts', 'source-config'],
    ['/w/src/diagnostics/file-log.ts', 'source-config'],
    ['/w/src/legacy-install/legacy-install-events.ts', 'legacy-install-events'],
    ['/w/src/sns-pipe-bridge.ts', 'sns-pipe-bridge'],
    ['/w/src/home/launch-request.ts', 'sns-pipe-bridge'],
    ['/w/src/migration-route.ts', 'migration-route'],
    ['/w/src/realname-route.ts', 'realname-route'],
    ['/w/src/pages/AuthPage.tsx', 'AuthPage'],
    ['/w/src/pages/login-background.ts', 'AuthPage'],
    ['/w/src/pages/HomePage.tsx', 'HomePage'],
    ['/w/src/home/home-view.tsx', 'HomePage'],
    ['/w/src/pages/MigrationPage.tsx', 'MigrationPage'],
    ['/w/src/pages/RealNamePage.tsx', 'RealNamePage'],
    ['/w/src/StatusPanel.tsx', 'StatusPanel'],
    // Everything else of the application is the entry's: a source a page
    // shares with the entry must not be pulled into the page.
    ['/w/src/index.tsx', 'index'],
    ['/w/src/shell/app.tsx', 'index'],
    ['/w/src/home/dock.tsx', 'index'],
    ['/w/src/legacy-install/index.ts', 'index'],
    ['/w/src/legacy-install/HomeReadyTasks.tsx', 'index'],
    ['/w/src/source-config-extra.ts', 'index'],
    ['\0vite/modulepreload-polyfill.js', 'index'],
  ])('%s goes to %s', (id, chunk) => {
    expect(manualChunks(id)).toBe(chunk);
  });

  it.each([
    '/w/build/frontend/command-table.json',
    '/w/node_modules/react-is/index.js',
    '/w/node_modules/some-lib/src/index.ts',
  ])('%s is left to the bundler', (id) => {
    expect(manualChunks(id)).toBeUndefined();
  });
});
