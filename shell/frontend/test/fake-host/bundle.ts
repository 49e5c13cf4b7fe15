// The fake host as one classic script for a browser's init-script hook.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { commandTableAlias } from '../../command-table.config';
import type { FakeHostOptions } from './fake-host';

// The bundle does not depend on the options: it is built once per test file.
let bundled: Promise<string> | undefined;

function bundle(): Promise<string> {
  bundled ??= build({
    entryPoints: [fileURLToPath(new URL('./browser.ts', import.meta.url))],
    bundle: true,
    format: 'iife',
    target: 'es2022',
    write: false,
    logLevel: 'silent',
    alias: commandTableAlias,
  }).then((out) => out.outputFiles[0].text);
  return bundled;
}

export async function fakeHostScript(options: FakeHostOptions = {}): Promise<string> {
  if (options.handlers) throw new Error('handlers cannot cross into the browser; use replies or rejections');
  return `window.__VORNW_FAKE_HOST_OPTIONS__ = ${JSON.stringify(options)};\n${await bundle()}`;
}
