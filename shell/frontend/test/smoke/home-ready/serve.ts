// Builds the harness page into a temporary folder and serves it on a loopback port.
import { build } from 'esbuild';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { commandTableAlias } from '../../../command-table.config';
import { serveBuild, type StaticServer } from '../static-server';

const INDEX = '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>harness</title></head><body><div id="root"></div><script type="module" src="/harness.js"></script></body></html>';
const FRAME = '<!doctype html><html><head><meta charset="utf-8"></head><body>home frame</body></html>';

export async function serveHarness(): Promise<StaticServer> {
  const dir = mkdtempSync(join(tmpdir(), 'vornw-home-ready-'));
  await build({
    entryPoints: [fileURLToPath(new URL('./harness.tsx', import.meta.url))],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    jsx: 'automatic',
    outfile: join(dir, 'harness.js'),
    define: { 'process.env.NODE_ENV': '"development"' },
    alias: commandTableAlias,
    logLevel: 'silent',
  });
  writeFileSync(join(dir, 'index.html'), INDEX);
  writeFileSync(join(dir, 'frame.html'), FRAME);
  const server = await serveBuild(dir, "default-src 'self'");
  return {
    ...server,
    close: async () => {
      await server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
