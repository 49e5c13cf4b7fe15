// Builds the bare window's React page with the front end's toolchain into
// OUTDIR/bare-page/main.js: node build.mjs OUTDIR
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../../shell/frontend');
const requireFrontend = createRequire(join(frontend, 'package.json'));
const load = async (name) => {
  try {
    return requireFrontend(name);
  } catch {
    const folder = join(frontend, 'node_modules', name);
    const exported = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8')).exports['.'];
    const entry = typeof exported === 'string' ? exported : (exported.import?.default ?? exported.import ?? exported.default);
    return import(pathToFileURL(join(folder, entry)).href);
  }
};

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
