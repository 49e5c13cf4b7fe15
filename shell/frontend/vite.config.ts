import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { commandTableAlias } from './command-table.config';

// The application's script modules by name, each with the sources (below
// src/) it holds. The entry `index` holds the start-up, the routes, the
// layouts, the dock and the dialogs: every source not listed here (named
// too, or the bundler would pull a source that a page shares with the entry
// into the page). The pages and the status panel load on demand; the other
// modules are static imports of the entry, which index.html preloads.
export const APPLICATION_MODULES: ReadonlyArray<readonly [string, RegExp]> = [
  // Host window operations, close and quit, the file log, the source configuration.
  ['source-config', /^(source-config|settings)\.ts$|^shell\/frame\.ts$|^platform\/quit-hooks\.ts$|^diagnostics\/(file-log|sanitize)\.ts$/],
  // The shared API, the stores, the user-interface kit, the telemetry helpers.
  ['app-shell-store', /^(app-shell-store|platform|auth|telemetry)\/|^diagnostics\/local-store\.ts$/],
  // The home-ready scheduler and the page events of the install flows.
  ['legacy-install-events', /^legacy-install\/legacy-install-events\.ts$/],
  // The child-window relays and the launch preparation.
  ['sns-pipe-bridge', /^sns-pipe-bridge\.ts$|^home\/(launch-request|servers)\.ts$/],
  ['migration-route', /^migration-route\.ts$/],
  ['realname-route', /^realname-route\.ts$/],
  ['AuthPage', /^pages\/(AuthPage\.tsx|login-background\.ts)$/],
  ['HomePage', /^pages\/HomePage\.tsx$|^home\/home-view\.tsx$/],
  ['MigrationPage', /^pages\/MigrationPage\.tsx$/],
  ['RealNamePage', /^pages\/RealNamePage\.tsx$/],
  ['StatusPanel', /^StatusPanel\.tsx$/],
];

// Script modules by name: the component library, the router, the host's core,
// event and window interfaces and the module loader each get a module of their
// own, as do the application's modules above, so that the policy's script
// list is stable.
const PAGE = fileURLToPath(new URL('./index.html', import.meta.url)).replaceAll('\\', '/');

export function manualChunks(id: string): string | undefined {
  const path = id.replaceAll('\\', '/');
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return 'react';
  if (/\/node_modules\/(react-router|cookie|set-cookie-parser)\//.test(path)) return 'react-router';
  if (/(^|\0|\/)vite\/preload-helper(\.js)?$/.test(path)) return 'preload-helper';
  // The page and the loader's polyfill that runs first belong to the entry's module.
  if (/(^|\0|\/)vite\/modulepreload-polyfill(\.js)?$/.test(path) || path === PAGE) return 'index';
  const host = /\/src\/host\/(core|event|window)\.ts$/.exec(path);
  if (host) return host[1];
  const source = /\/src\/(.+)$/.exec(path)?.[1];
  if (source === undefined || path.includes('/node_modules/')) return undefined;
  return APPLICATION_MODULES.find(([, sources]) => sources.test(source))?.[0] ?? 'index';
}

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  resolve: { alias: commandTableAlias },
  server: { host: '127.0.0.1', port: 3100, strictPort: true },
  build: {
    target: 'es2022',
    sourcemap: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: { manualChunks },
      onwarn(warning, warn) {
        // The router marks its modules "use client", which means nothing here.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
});
