import { defineConfig } from 'vite';

// Script modules by name: the component library, the router and the host's
// core, event and window interfaces each get a module of their own, so that
// the application's modules stay small and the policy's script list is stable.
function manualChunks(id: string): string | undefined {
  const path = id.replaceAll('\\', '/');
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return 'react';
  if (/\/node_modules\/(react-router|cookie|set-cookie-parser)\//.test(path)) return 'react-router';
  const host = /\/src\/host\/(core|event|window)\.ts$/.exec(path);
  if (host) return host[1];
  if (path.includes('/src/app-shell-store/')) return 'app-shell-store';
  return undefined;
}

export default defineConfig({
  esbuild: { jsx: 'automatic' },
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
