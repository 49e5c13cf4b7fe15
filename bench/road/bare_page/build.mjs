// Builds the bare window's React page with the front end's toolchain into
// OUTDIR/bare-page/main.js: node build.mjs OUTDIR
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { load, requireFrontend } from '../../frontend/packages.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const { build } = await load('vite');
await build({
  root: here,
  base: '/bare-page/',
  configFile: false,
  logLevel: 'warn',
  esbuild: { jsx: 'automatic' },
  resolve: { alias: { react: dirname(requireFrontend.resolve('react/package.json')), 'react-dom': dirname(requireFrontend.resolve('react-dom/package.json')) } },
  // The front end's build options (vite.config.ts).
  build: {
    target: 'es2022',
    sourcemap: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    outDir: join(resolve(process.argv[2]), 'bare-page'),
    emptyOutDir: true,
    rollupOptions: { output: { entryFileNames: 'main.js', chunkFileNames: '[name].js' } },
  },
});
