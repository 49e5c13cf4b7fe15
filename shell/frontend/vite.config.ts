import { fileURLToPath } from 'node:url';
import { defineConfig, type HtmlTagDescriptor, type Plugin } from 'vite';
import type { OutputBundle, OutputChunk } from 'rollup';
import { commandTableAlias } from './command-table.config';

// The page's script modules, by source file. index.html loads the entry
// (src/main.ts alone, which imports the view code and then the application)
// and preloads the view code, React with the router and the application. The
// views' modules load on demand, each view whole in one module, so that the
// first view is one request more. The policy lists one hash per script file,
// whatever the files are.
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

/**
 * The entry imports the application on demand, so that it runs (and starts
 * loading the first view's code) as soon as it and the view code have
 * arrived; index.html still asks for the application's modules and style
 * sheet from its start, as it does for the entry's own imports.
 */
export function preloadEntryImports(): Plugin {
  // A chunk after its imports: React before the application.
  const staticGraph = (bundle: OutputBundle, file: string, into: Set<string>) => {
    const chunk = bundle[file] as OutputChunk | undefined;
    if (!chunk || chunk.type !== 'chunk' || into.has(file)) return;
    for (const imported of chunk.imports) staticGraph(bundle, imported, into);
    into.add(file);
  };
  return {
    name: 'vornw-preload-entry-imports',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle, chunk }) {
        if (!bundle || !chunk) return;
        const files = new Set<string>();
        for (const imported of chunk.dynamicImports) staticGraph(bundle, imported, files);
        const styles = [...files].flatMap((file) => [...((bundle[file] as OutputChunk).viteMetadata?.importedCss ?? [])]);
        const fresh = (file: string) => !html.includes(`"/${file}"`);
        const tags: HtmlTagDescriptor[] = [
          ...[...files].filter(fresh).map((file) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const })),
          ...styles.filter(fresh).map((file) => ({ tag: 'link', attrs: { rel: 'stylesheet', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const })),
        ];
        return tags;
      },
    },
  };
}

export default defineConfig({
  plugins: [preloadEntryImports()],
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
