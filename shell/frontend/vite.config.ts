import { defineConfig } from 'vite';
import { commandTableAlias } from './command-table.config';

// The application's shared modules, each a script module of its own that
// index.html preloads (the pages are split off by their dynamic imports).
const SHARED_MODULES = ['app-shell-store', 'source-config', 'legacy-install-events', 'sns-pipe-bridge', 'migration-route', 'realname-route'];
const SHARED_MODULE = new RegExp(`/src/(${SHARED_MODULES.join('|')})(/|\\.tsx?$)`);

// Script modules by name: the component library, the router, the host's core,
// event and window interfaces and the module loader each get a module of their
// own, so that the application's modules stay small and the policy's script
// list is stable.
export function manualChunks(id: string): string | undefined {
  const path = id.replaceAll('\\', '/');
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return 'react';
  if (/\/node_modules\/(react-router|cookie|set-cookie-parser)\//.test(path)) return 'react-router';
  if (/(^|\0|\/)vite\/preload-helper(\.js)?$/.test(path)) return 'preload-helper';
  const host = /\/src\/host\/(core|event|window)\.ts$/.exec(path);
  if (host) return host[1];
  // The first module the page runs, and all it needs: nothing that waits for React.
  if (/\/src\/(start-view-code|shell\/view-code|shell\/framing)\.ts$/.test(path)) return 'view-code';
  const shared = SHARED_MODULE.exec(path);
  if (shared) return shared[1];
  return undefined;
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
