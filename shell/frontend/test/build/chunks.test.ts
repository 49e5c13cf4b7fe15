// @vitest-environment node
// Which script module each source file ends up in: index.html loads one
// module with React, the router, the application and both first views (the
// sign-in page, the home view with its dock); the framed views' pages are left
// to the bundler, which splits them off. The shell's policy lists one hash per
// script file.
import { describe, expect, it } from 'vitest';
import { manualChunks } from '../../vite.config';

describe('script modules', () => {
  it.each([
    ['/w/src/shell/view-code.ts', 'app'],
    ['/w/src/shell/framing.ts', 'app'],
    ['\0vite/preload-helper.js', 'app'],
    ['\0vite/modulepreload-polyfill.js', 'app'],
    ['/w/node_modules/vite/preload-helper.js', 'app'],
    ['/w/node_modules/react/cjs/react.production.js', 'app'],
    ['/w/node_modules/react-dom/client.js', 'app'],
    ['\0/w/node_modules/react-dom/client.js?commonjs-module', 'app'],
    ['/w/node_modules/scheduler/index.js', 'app'],
    ['/w/node_modules/react-router/dist/production/index.mjs', 'app'],
    ['/w/node_modules/cookie/dist/index.js', 'app'],
    ['/w/node_modules/set-cookie-parser/lib/set-cookie.js', 'app'],
    ['/w/src/index.tsx', 'app'],
    ['/w/src/host/core.ts', 'app'],
    ['C:\\w\\src\\host\\window.ts', 'app'],
    ['/w/src/app-shell-store/ui-kit.tsx', 'app'],
    ['/w/src/platform/shared-api.ts', 'app'],
    ['/w/src/shell/app.tsx', 'app'],
    ['/w/src/shell/routes.tsx', 'app'],
    ['/w/src/auth/navigation.ts', 'app'],
    ['/w/src/source-config.ts', 'app'],
    ['/w/src/sns-pipe-bridge.ts', 'app'],
    ['/w/src/migration-route.ts', 'app'],
    ['/w/src/styles.css', 'app'],
    ['/w/src/pages/home.tsx', 'app'],
    ['/w/src/home/dock.tsx', 'app'],
    ['/w/src/home/side-actions.tsx', 'app'],
    ['/w/src/legacy-install/index.ts', 'app'],
    ['/w/src/legacy-install/legacy-install-events.ts', 'app'],
    ['/w/src/pages/login.tsx', 'app'],
    ['/w/src/pages/AuthPage.tsx', 'app'],
    ['C:\\w\\src\\pages\\login-background.ts', 'app'],
  ])('%s goes to %s', (id, chunk) => {
    expect(manualChunks(id)).toBe(chunk);
  });

  // The framed views' pages, and what the list does not name.
  it.each([
    '/w/src/pages/migration.tsx',
    '/w/src/pages/MigrationPage.tsx',
    '/w/src/pages/realname.tsx',
    '/w/src/pages/RealNamePage.tsx',
    'C:\\w\\src\\pages\\realname.tsx',
    '/w/src/StatusPanel.tsx',
    '/w/build/frontend/command-table.json',
    '/w/node_modules/react-is/index.js',
  ])('%s is left to the bundler', (id) => {
    expect(manualChunks(id)).toBeUndefined();
  });
});
