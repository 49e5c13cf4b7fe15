// The first-open scan of the real shell over fixture game folders: one beside
// the program folder with a client signed by the game's publisher (under a test
// root the shell is told to trust), one under the program-files folder whose
// client carries no signature.
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Sandbox, required, waitUntil } from './sandbox';
import { ServicesDouble, accountSdkSettings } from './services';
import { makeTestPki, signElf } from './signing';

const SHELL = required('VORNW_SHELL_EXE');
const WEBEXT = required('VORNW_WEBEXT_DIR');
const SERVICES = required('VORNW_SERVICES_EXE');
const PROBE = required('VORNW_SIGNATURE_PROBE_EXE');

const KEYS = { merchant_id: '100234', signing_key: 'real-shell-signing-key', role_query_key: 'real-shell-role-key' };

let services: ServicesDouble;
let sandbox: Sandbox;
let signed = '';
let unsigned = '';

function gameFolder(folder: string, client: (target: string) => void): void {
  mkdirSync(join(folder, 'Config'), { recursive: true });
  client(join(folder, 'Ardent.exe'));
  writeFileSync(join(folder, 'launcher.exe'), '');
  writeFileSync(join(folder, 'Config', 'serverlist.ini'), '[ServerList]\r\nCount=0\r\n');
}

beforeAll(async () => {
  services = await new ServicesDouble(SERVICES, { account_sdk: KEYS }).start();
  sandbox = new Sandbox(SHELL, WEBEXT);
  const pki = makeTestPki(join(sandbox.root, 'Temp'));
  cpSync(PROBE, join(sandbox.bin, 'vornw-signature-probe'));
  cpSync(pki.root, join(sandbox.bin, 'trusted-roots.pem'));
  // The program's ELF file stands in for the client executable.
  signed = join(sandbox.root, 'ArdentHero');
  gameFolder(signed, (target) => signElf(pki, '/bin/true', target));
  mkdirSync(join(sandbox.root, 'ProgramFiles'));
  unsigned = join(sandbox.root, 'ProgramFiles', 'VornGame', 'ArdentHero');
  gameFolder(unsigned, (target) => cpSync('/bin/true', target));
  // The scan waits for the home view's content: its frame shows a loopback page (one of the double's).
  writeFileSync(join(sandbox.bin, 'source.cfg'), `[Source]\r\nSourceType=VornLogin\r\nCustomMainUrl=${services.httpUrl('/account/views/rspassword.jsp')}\r\n`);
  sandbox.settings = { ...accountSdkSettings(services, KEYS), ProgramFiles: join(sandbox.root, 'ProgramFiles') };
  await sandbox.startedAtHome('scan-player', 'scan-secret');
}, 150_000);

afterAll(async () => {
  await sandbox?.dispose();
  await services?.dispose();
});

describe('the first-open scan over fixture game folders in the real shell', () => {
  it('finds both folders, takes only the signed client as usable, offers it and marks the scan done', async () => {
    const done = await waitUntil(
      () => sandbox.log().find((e) => e.category === 'legacy.install.ui' && e.message === '[scan.background] 首次打开本地客户端扫描完成'),
      30_000,
      'the first-open scan',
    );
    const paths = done.details?.paths as string[];
    expect(paths).toContain(signed);
    expect(paths).toContain(unsigned);
    expect(done.details).toMatchObject({ available_count: 1 });
    const scan = sandbox.log().find((e) => e.category === 'legacy.install.scan');
    const candidates = (scan?.details?.candidates ?? []) as Array<{ path: string; available: boolean; signature_publisher_matched?: boolean }>;
    expect(candidates.find((c) => c.path === signed)).toMatchObject({ available: true, signature_publisher_matched: true });
    expect(candidates.find((c) => c.path === unsigned)).toMatchObject({ available: false });
    const ini = join(sandbox.bin, 'platform-local.ini');
    await waitUntil(() => existsSync(ini) && /^LegacyInstallInitialScanDone=1\r?$/m.test(readFileSync(ini, 'utf8')), 10_000, 'the scan marked done');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    sandbox.screenshot('real-shell-discovery-offer');
  });
});
