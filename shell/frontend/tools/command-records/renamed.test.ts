// @vitest-environment node
// The pages are held to the shell's declarations by the type check: with a
// field of a reply record and an event renamed in the generated types (as a
// changed key or event name in the C++ declarations would rename them), the
// pages' sources no longer type-check, at the places that read that field and
// listen to that event.
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { COMMAND_RECORDS, COMMAND_TABLE } from '../../command-table.config';

const FRONTEND = resolve(__dirname, '../..');
const work = mkdtempSync(join(tmpdir(), 'vornw-renamed-'));
afterAll(() => rmSync(work, { recursive: true, force: true }));

/** `text` with `from` replaced once, inside the block that starts with `block`. */
function renameIn(text: string, block: string, from: string, to: string): string {
  const start = text.indexOf(block);
  const end = text.indexOf('\n}\n', start);
  if (start < 0 || end < 0) throw new Error(`no block ${block}`);
  const inside = text.slice(start, end);
  if (!inside.includes(from)) throw new Error(`no ${from} in ${block}`);
  return text.slice(0, start) + inside.replace(from, to) + text.slice(end);
}

function typeCheck(records: string): Promise<{ code: number; out: string }> {
  writeFileSync(join(work, 'command-records.ts'), records);
  writeFileSync(
    join(work, 'tsconfig.json'),
    JSON.stringify({
      extends: join(FRONTEND, 'tsconfig.json'),
      compilerOptions: {
        typeRoots: [join(FRONTEND, 'node_modules/@types'), join(FRONTEND, 'node_modules')],
        paths: { '@vornw/command-table': [COMMAND_TABLE], '@vornw/command-records': [join(work, 'command-records.ts')] },
      },
      include: [join(FRONTEND, 'src')],
      exclude: [join(FRONTEND, 'src/**/*.test.ts'), join(FRONTEND, 'src/**/*.test.tsx')],
    }),
  );
  const tsc = join(FRONTEND, 'node_modules/typescript/bin/tsc');
  return new Promise((done) => {
    execFile(process.execPath, [tsc, '-p', join(work, 'tsconfig.json')], { cwd: FRONTEND }, (error, stdout, stderr) =>
      done({ code: error ? Number(error.code ?? 1) : 0, out: stdout + stderr }),
    );
  });
}

describe('a renamed declaration', () => {
  it('fails the pages\' type check where they read the field and listen to the event', { timeout: 180_000 }, async () => {
    let records = readFileSync(COMMAND_RECORDS, 'utf8');
    records = renameIn(records, 'export interface DeliveryTask {', '  task_id: string;', '  task_key: string;');
    records = renameIn(records, 'export interface EventPayloads {', '"delivery:task_progress":', '"delivery:task_progressed":');
    const { code, out } = await typeCheck(records);
    expect(code).not.toBe(0);
    const errors = out.split('\n').filter((line) => line.includes('error TS'));
    // The dock reads the renamed field of the reply...
    expect(errors.some((line) => line.startsWith('src/home/') && line.includes("'task_id' does not exist on type 'DeliveryTask'"))).toBe(true);
    // ...and the page's relay listens to the renamed event.
    expect(errors.some((line) => line.startsWith('src/platform/shared-api.ts') && line.includes('"delivery:task_progress"'))).toBe(true);
  });
});
