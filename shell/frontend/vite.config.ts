import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { commandTableAlias } from './command-table.config';

// The page's script modules, by source file. index.html loads the entry
// (src/main.ts alone) and preloads what it imports: the view code, React with
// the router, and the application. The views' modules load on demand, each
// view whole in one module, so that the first view is one request more.
// The policy lists one hash per script file, whatever the files are.
const CHUNKS: ReadonlyArray<readonly [chunk: string, files: RegExp]> = [
  // The page's first module and all it needs: it starts loading the first
  // view's code before React is evaluated, so nothing in it waits for React.
  ['view-code', /\/src\/(start-view-code|shell\/view-code|shell\/framing)\.ts$|(^|\0|\/)vite\/preload-helper(\.js)?$/],
  ['react', /\/node_modules\/(react|react-dom|scheduler|react-router|cookie|set-cookie-parser)\//],
  // The home view: its page, the dock, its side actions and the home-ready tasks.
  ['home', /\/src\/(pages\/home\.tsx$|home\/|legacy-install\/)/],
  ['login', /\/src\/pages\/(login\.tsx|AuthPage\.tsx|login-background\.ts)$/],
  // The rest of the sources but the entry and the pages of the framed views
  // (migration, real name), which the bundler splits by their imports.
  ['app', /\/src\/(?!main\.ts$|pages\/|StatusPanel\.tsx$)/],
];

export function manualChunks(id: string): string | undefined {
  const path = id.replaceAll('\\', '/');
  return CHUNKS.find(([, files]) => files.test(path))?.[0];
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
