// @vitest-environment node
// The build's npm steps: `npm ci` runs only when node_modules is missing or
// older than the lock file, and the steps of several build folders of one
// source tree never overlap.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const STEP = join(__dirname, '../../cmake/npm-step.cmake');
let dirs: string[] = [];

afterEach(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
  dirs = [];
});

// A source folder with a lock file and a stand-in `npm` that journals its
// calls; `ci` takes `delay` seconds and then writes the installed marker.
function fixture(options: { installed: 'none' | 'older' | 'newer'; fail?: boolean; delay?: number }) {
  const root = mkdtempSync(join(tmpdir(), 'vornw-npm-step-'));
  dirs.push(root);
  const src = join(root, 'src');
  const bin = join(root, 'bin');
  mkdirSync(src);
  mkdirSync(bin);
  const journal = join(root, 'journal');
  writeFileSync(journal, '');
  writeFileSync(
    join(bin, 'npm'),
    `#!/bin/sh
echo "start $*" >> "${journal}"
sleep ${options.delay ?? 0}
${options.fail ? 'exit 3' : ''}
if [ "$1" = ci ]; then mkdir -p node_modules && : > node_modules/.package-lock.json; fi
echo "end $*" >> "${journal}"
`,
  );
  chmodSync(join(bin, 'npm'), 0o755);
  writeFileSync(join(src, 'package-lock.json'), '{}');
  const lockTime = new Date(Date.now() - 60_000);
  utimesSync(join(src, 'package-lock.json'), lockTime, lockTime);
  if (options.installed !== 'none') {
    mkdirSync(join(src, 'node_modules'));
    const marker = join(src, 'node_modules/.package-lock.json');
    writeFileSync(marker, '{}');
    const t = new Date(lockTime.getTime() + (options.installed === 'newer' ? 30_000 : -30_000));
    utimesSync(marker, t, t);
  }
  return { root, src, bin, journal };
}

function runStep(f: ReturnType<typeof fixture>, step: string, name: string): Promise<number> {
  const args = [`-DSRC=${f.src}`, `-DLOCK=${join(f.root, 'step.lock')}`, `-DSTEP=${step}`, `-DSTAMP=${join(f.root, name)}`];
  if (step === 'build') args.push(`-DOUT_DIR=${join(f.root, 'dist')}`);
  const child = spawn('cmake', [...args, '-P', STEP], {
    cwd: f.root,
    env: { ...process.env, PATH: `${f.bin}:${process.env.PATH}` },
    stdio: 'ignore',
  });
  return new Promise((resolve) => child.on('exit', (code) => resolve(code ?? -1)));
}

const journal = (f: { journal: string }) => readFileSync(f.journal, 'utf8').trim().split('\n').filter(Boolean);

describe('npm steps of the build', () => {
  it.each([
    ['installed after the lock file was written', 'newer', []],
    ['installed before the lock file changed', 'older', ['start ci --no-audit --no-fund', 'end ci --no-audit --no-fund']],
    ['not installed', 'none', ['start ci --no-audit --no-fund', 'end ci --no-audit --no-fund']],
  ] as const)('install step with the packages %s', async (_, installed, calls) => {
    const f = fixture({ installed });
    await expect(runStep(f, 'install', 'modules.stamp')).resolves.toBe(0);
    expect(journal(f)).toEqual(calls);
    expect(existsSync(join(f.root, 'modules.stamp'))).toBe(true);
  });

  it('fails without a stamp when npm fails', async () => {
    const f = fixture({ installed: 'none', fail: true });
    await expect(runStep(f, 'install', 'modules.stamp')).resolves.not.toBe(0);
    expect(existsSync(join(f.root, 'modules.stamp'))).toBe(false);
  });

  it('never runs an install and a build of two build folders at once', { timeout: 30_000 }, async () => {
    const f = fixture({ installed: 'none', delay: 1 });
    const codes = await Promise.all([runStep(f, 'install', 'a.stamp'), runStep(f, 'build', 'b.stamp')]);
    expect(codes).toEqual([0, 0]);
    const lines = journal(f);
    expect(lines).toHaveLength(4);
    // Each step ends before the other starts.
    expect(lines[0].replace('start', 'end')).toBe(lines[1]);
    expect(lines[2].replace('start', 'end')).toBe(lines[3]);
  });
});
