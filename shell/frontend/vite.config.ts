import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { commandTableAlias } from './command-table.config';

// The page's script modules, by source file. index.html loads one module
// that holds all the first views show: React with the router, the
// application, the sign-in page and the home view with its dock. It is one
// request, compiled as it streams in, and the first render waits for no
// other module. Only the framed views' pages (migration, real name) load on
// demand, split by the bundler along their imports. The policy lists one hash
// per script file, whatever the files are.
const FIRST_MODULE = /\/node_modules\/(react|react-dom|scheduler|react-router|cookie|set-cookie-parser)\/|\/src\/(?!pages\/(migration|MigrationPage|realname|RealNamePage)|StatusPanel\.tsx$)|(^|\0|\/)vite\/(preload-helper|modulepreload-polyfill)(\.js)?$/;

export function manualChunks(id: string): string | undefined {
  return FIRST_MODULE.test(id.replaceAll('\\', '/')) ? 'app' : undefined;
}

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  resolve: {
    alias: [
      ...Object.entries(commandTableAlias).map(([find, replacement]) => ({ find, replacement })),
      // The router's package names its development build for every
      // condition; its production build differs only in leaving out the
      // development warnings.
      { find: /^react-router$/, replacement: fileURLToPath(new URL('./node_modules/react-router/dist/production/index.mjs', import.meta.url)) },
    ],
  },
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
