// The home view in the real shell: a "VornLogin" installation whose
// source.cfg names a loopback main page, reached by a password sign-in
// against the account SDK double; the system browser is a recording
// stand-in of xdg-open.
import { createServer, type Server } from 'node:http';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Sandbox, clickIn, exitCode, required, tool, typePasswordSignIn, waitUntil, windowGeometry, windowSize, type WindowGeometry } from './sandbox';
import { ServicesDouble, accountSdkSettings } from './services';

const SHELL = required('VORNW_SHELL_EXE');
const WEBEXT = required('VORNW_WEBEXT_DIR');
const SERVICES = required('VORNW_SERVICES_EXE');

const KEYS = { merchant_id: '100234', signing_key: 'real-shell-signing-key', role_query_key: 'real-shell-role-key' };
const NEWS = 'https://ardent.vornw.com/news/2026/1216.html';

// The main page: one large link to a remote page in its top left corner.
const MAIN_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>loopback main</title></head>
<body style="margin:0;background:#2b6cb0">
<a id="news" href="${NEWS}" target="_blank" style="display:block;width:400px;height:200px;background:#f6e05e;font-size:48px">新闻</a>
</body></html>`;

// Places in the shell profile's window, from its top left corner.
const FRAME_LINK = [100, 150] as const;
const SERVICE_BUTTON = [1390, 121] as const;
const DIALOG_CLOSE = [838, 416] as const;
const ACCOUNT_BUTTON = [1390, 85] as const;
const SWITCH_ACCOUNT = [1290, 119] as const;

/** The place and limits a profile of this size gives, centred on the root window (the profiles fit unscaled on this display). */
function centred(width: number, height: number): WindowGeometry {
  const info = tool('xwininfo', ['-root']);
  const screen = (name: string) => Number(new RegExp(`^\\s*${name}:\\s*(\\d+)$`, 'm').exec(info)?.[1] ?? NaN);
  return { x: Math.round((screen('Width') - width) / 2), y: Math.round((screen('Height') - height) / 2), width, height, min: [width, height], max: [width, height] };
}

let services: ServicesDouble;
let sandbox: Sandbox;
let window = '';
let page: Server;
let pageOrigin = '';
const pageRequests: string[] = [];

function browserJournal(): string[] {
  const file = join(sandbox.root, 'browser.journal');
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((line) => line !== '') : [];
}

async function startedAtHome(): Promise<number> {
  const started = await sandbox.startedAtHome('home-player', 'home-secret');
  window = started.window;
  return started.from;
}

function scanLine(text: string, from = 0) {
  return sandbox.log().slice(from).find((e) => e.category === 'legacy.install.ui' && e.message === `[scan.background] ${text}`);
}

beforeAll(async () => {
  page = createServer((request, response) => {
    pageRequests.push(request.url ?? '');
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(MAIN_PAGE);
  });
  await new Promise<void>((resolve) => page.listen(0, '127.0.0.1', resolve));
  pageOrigin = `http://127.0.0.1:${(page.address() as AddressInfo).port}`;
  const mainUrl = `${pageOrigin}/main.html`;
  services = await new ServicesDouble(SERVICES, { account_sdk: KEYS }).start();
  sandbox = new Sandbox(SHELL, WEBEXT);
  writeFileSync(join(sandbox.bin, 'source.cfg'), `[Source]\r\nSourceType=VornLogin\r\nCustomMainUrl=${mainUrl}\r\n`);
  // A recording stand-in of the system browser's opener, first on the search path.
  const fakebin = join(sandbox.root, 'fakebin');
  mkdirSync(fakebin);
  writeFileSync(join(fakebin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(sandbox.root, 'browser.journal')}'\n`);
  chmodSync(join(fakebin, 'xdg-open'), 0o755);
  sandbox.settings = { ...accountSdkSettings(services, KEYS), PATH: `${fakebin}:${process.env.PATH ?? ''}` };
  await startedAtHome();
}, 150_000);

afterAll(async () => {
  await sandbox?.dispose();
  await services?.dispose();
  await new Promise((resolve) => page?.close(resolve));
});

describe('the home view of a "VornLogin" installation in the real shell', () => {
  it('frames the loopback main page that source.cfg names', async () => {
    await waitUntil(() => pageRequests.includes('/main.html'), 20_000, 'the main page request');
    // The frame has drawn the page (its load ends the home load).
    await new Promise((resolve) => setTimeout(resolve, 1000));
    sandbox.screenshot('real-shell-home-frame');
  });

  it('runs the first-open scan once the frame has loaded, shows that nothing was found and marks the scan done', async () => {
    const done = await waitUntil(() => scanLine('首次打开本地客户端扫描完成'), 30_000, 'the first-open scan');
    expect(done.details).toMatchObject({ available_count: 0 });
    const ini = join(sandbox.bin, 'platform-local.ini');
    await waitUntil(() => existsSync(ini) && /^LegacyInstallInitialScanDone=1\r?$/m.test(readFileSync(ini, 'utf8')), 10_000, 'the scan marked done');
    expect(readFileSync(ini, 'utf8')).toMatch(/^\[Platform\]\r?$/m);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    sandbox.screenshot('real-shell-home-nothing-found');
    clickIn(window, ...DIALOG_CLOSE);
  });

  it('after embed-interactive, "客服中心" reaches the system browser; a link the loopback frame hands on is dropped', async () => {
    tool('xdotool', ['windowactivate', '--sync', window]);
    // The frame's page is not among the origins granted shell_open_external_url:
    // the top frame's link bridge drops what it posts.
    clickIn(window, ...FRAME_LINK);
    const dropped = await waitUntil(
      () => sandbox.log().find((e) => e.category === 'console.warn' && e.message === `[vornw-external-link] dropped a link posted by ${pageOrigin}`),
      10_000,
      'the dropped link',
    );
    expect(dropped.level).toBe('warning');
    clickIn(window, ...SERVICE_BUTTON);
    await waitUntil(() => browserJournal().includes('https://kf.vornw.com/'), 10_000, 'the customer-service page in the browser journal');
    expect(browserJournal()).toEqual(['https://kf.vornw.com/']);
    // The main window stays on the home view.
    expect(windowSize(window).width).toBeGreaterThan(900);
    sandbox.screenshot('real-shell-home-after-links');
  });

  it('a second start, with no client configured, scans again', async () => {
    for (const child of sandbox.children) child.kill('SIGKILL');
    for (const child of sandbox.children) await exitCode(child, 5000);
    const from = await startedAtHome();
    await waitUntil(() => scanLine('非首次打开但未发现本地客户端，重新扫描', from), 30_000, 'the second start’s rescan');
    expect(scanLine('首次打开本地客户端扫描完成', from)).toBeUndefined();
  });

  it('"切换账号" and the next sign-in each give the window its profile’s size and limits, centred', async () => {
    // The window is fixed in size: its program's minimum and maximum are the profile's size.
    const steps: [string, () => Promise<void>, WindowGeometry][] = [
      [
        '切换账号',
        async () => {
          // The second start's scan found nothing again: its dialog is closed first.
          await waitUntil(() => sandbox.log().find((e) => e.category === 'legacy.install.ui' && e.message === '[scan.manual] 手动扫描完成'), 30_000, 'the second start’s scan');
          await new Promise((resolve) => setTimeout(resolve, 500));
          tool('xdotool', ['windowactivate', '--sync', window]);
          clickIn(window, ...DIALOG_CLOSE);
          await new Promise((resolve) => setTimeout(resolve, 300));
          clickIn(window, ...ACCOUNT_BUTTON);
          await new Promise((resolve) => setTimeout(resolve, 500));
          clickIn(window, ...SWITCH_ACCOUNT);
        },
        centred(900, 500),
      ],
      ['the next sign-in', () => typePasswordSignIn(window, 'home-player', 'home-secret', false), centred(1440, 952)],
    ];
    for (const [name, step, expected] of steps) {
      await step();
      const seen = await waitUntil(
        () => {
          const now = windowGeometry(window);
          return JSON.stringify(now) === JSON.stringify(expected) && now;
        },
        10_000,
        `the window after ${name}`,
      ).catch(() => windowGeometry(window));
      sandbox.screenshot(`real-shell-profile-after-${name === '切换账号' ? 'switch-account' : 'sign-in'}`);
      expect(seen, name).toEqual(expected);
    }
  });
});
