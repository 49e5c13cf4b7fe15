// @vitest-environment node
// Which script module each source file ends up in: index.html preloads the
// view code, React with the router and the application; each first view is
// one module more, loaded on demand, and the shell's policy lists one hash
// per script file.
import { describe, expect, it } from 'vitest';
import { manualChunks } from '../../vite.config';

describe('script modules', () => {
  it.each([
    ['/w/src/start-view-code.ts', 'view-code'],
    ['/w/src/shell/view-code.ts', 'view-code'],
    ['/w/src/shell/framing.ts', 'view-code'],
    ['\0vite/preload-helper.js', 'view-code'],
    ['/w/node_modules/vite/preload-helper.js', 'view-code'],
    ['/w/node_modules/react/cjs/react.production.js', 'react'],
    ['/w/node_modules/react-dom/client.js', 'react'],
    ['\0/w/node_modules/react-dom/client.js?commonjs-module', 'react'],
    ['/w/node_modules/scheduler/index.js', 'react'],
    ['/w/node_modules/react-router/dist/production/index.mjs', 'react'],
    ['/w/node_modules/cookie/dist/index.js', 'react'],
    ['/w/node_modules/set-cookie-parser/lib/set-cookie.js', 'react'],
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
    ['/w/src/pages/home.tsx', 'home'],
    ['/w/src/home/dock.tsx', 'home'],
    ['/w/src/home/side-actions.tsx', 'home'],
    ['/w/src/legacy-install/index.ts', 'home'],
    ['/w/src/legacy-install/legacy-install-events.ts', 'home'],
    ['/w/src/pages/login.tsx', 'login'],
    ['/w/src/pages/AuthPage.tsx', 'login'],
    ['C:\\w\\src\\pages\\login-background.ts', 'login'],
  ])('%s goes to %s', (id, chunk) => {
    expect(manualChunks(id)).toBe(chunk);
  });

  // The entry (index.html's one script) and the framed views' pages.
  it.each([
    '/w/src/main.ts',
    '/w/src/pages/migration.tsx',
    '/w/src/pages/MigrationPage.tsx',
    '/w/src/pages/realname.tsx',
    '/w/src/StatusPanel.tsx',
    '/w/src/pages/home-extra.tsx',
    '/w/build/frontend/command-table.json',
    '/w/node_modules/react-is/index.js',
    '\0vite/modulepreload-polyfill.js',
  ])('%s is left to the bundler', (id) => {
    expect(manualChunks(id)).toBeUndefined();
  });
});
