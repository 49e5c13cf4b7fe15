// Signing in through the real shell against the loopback account SDK double:
// one sandbox for the group, started twice (the second start finds what the
// first one stored in WebKit's storage and IndexedDB).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ACCOUNT_FIELD, Sandbox, clickIn, exitCode, required, tool, typePasswordSignIn, visibleMainWindow, waitUntil, windowSize } from './sandbox';
import { ServicesDouble, accountSdkSettings } from './services';

const SHELL = required('VORNW_SHELL_EXE');
const WEBEXT = required('VORNW_WEBEXT_DIR');
const SERVICES = required('VORNW_SERVICES_EXE');

const KEYS = { merchant_id: '100234', signing_key: 'real-shell-signing-key', role_query_key: 'real-shell-role-key' };
const TICKET = 'TICKET-real-shell-5c91e7';
const ACCOUNT = 'shell-player';
const PASSWORD = 'shell-secret-42';

// The QQ button of the 900×500 sign-in page, from the window's top left corner.
const QQ_BUTTON = [598, 367] as const;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

let services: ServicesDouble;
let sandbox: Sandbox;
let window = '';

beforeAll(async () => {
  services = await new ServicesDouble(SERVICES, {
    account_sdk: { ...KEYS, msg: { 'sdk/v2/normal.login': { AccessToken: TICKET, AccountID: 'acc-real-shell' } } },
  }).start();
  sandbox = new Sandbox(SHELL, WEBEXT);
  sandbox.settings = accountSdkSettings(services, KEYS);
  // A picture made by a real tool, as a finished download leaves it in the cache.
  const picture = join(sandbox.root, 'background.png');
  execFileSync('convert', ['-size', '900x500', 'gradient:#1d3b6a-#d9a441', picture]);
  sandbox.seedLoginBackground(readFileSync(picture), 'image/png', 'https://res.vornw.com/login/bg.png');
  ({ window } = await sandbox.startVisible());
}, 150_000);

afterAll(async () => {
  await sandbox?.dispose();
  await services?.dispose();
});

/** The route changes the page logged after `from` entries of the log. */
function routesSince(from: number): string[] {
  return sandbox
    .log()
    .slice(from)
    .filter((e) => e.category === 'user.navigation' && e.message === '页面路由变化。')
    .map((e) => String((e.details?.route as { pathname?: string } | undefined)?.pathname));
}

async function reachesHome(from: number): Promise<void> {
  await waitUntil(() => routesSince(from).includes('/home'), 20_000, 'the route /home');
  // The shell profile is larger than the sign-in window.
  await waitUntil(() => windowSize(window).width > 900 && windowSize(window).height > 500, 10_000, 'the shell profile size');
}

describe('signing in through the account SDK double', () => {
  it('applies the cached login background the shell answers with', async () => {
    const applied = await sandbox.waitForLog('login.background.apply', '背景图已应用到登录页。', 20_000);
    expect(applied.level).toBe('info');
    expect(sandbox.find('login.background.apply', '登录背景缓存不可用，保留内置默认图。')).toBeUndefined();
    sandbox.screenshot('real-shell-sign-in-background');
  });

  it('QQ asks the shell for the snsLogin address and opens an "sns-login-…" window on it', async () => {
    await sleep(500);
    tool('xdotool', ['windowactivate', '--sync', window]);
    clickIn(window, ...QQ_BUTTON);
    const qq = await waitUntil(() => tool('xdotool', ['search', '--onlyvisible', '--name', '^QQ登录$']).split('\n').find((id) => id.trim())?.trim(), 20_000, 'the QQ window');
    expect(windowSize(qq)).toEqual({ width: 600, height: 730 });
    const page = await waitUntil(() => services.requests('account_sdk', 'sdk/snsLogin')[0], 10_000, 'the snsLogin page request');
    expect(page.method).toBe('GET');
    expect(page.query).toMatchObject({ merid: KEYS.merchant_id, sns: 'qq' });
    sandbox.screenshot('real-shell-sign-in-qq');
    // Closed through the window manager, as the user closes it.
    tool('xdotool', ['windowactivate', '--sync', qq]);
    tool('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    await waitUntil(() => !tool('xdotool', ['search', '--onlyvisible', '--name', '^QQ登录$']).trim(), 10_000, 'the QQ window closed');
  });

  it('a typed password sign-in with "保存密码" reaches /home in the shell profile', async () => {
    const from = sandbox.log().length;
    await typePasswordSignIn(window, ACCOUNT, PASSWORD, true);
    await reachesHome(from);
    const logins = services.requests('account_sdk', 'sdk/v2/normal.login');
    expect(logins).toHaveLength(1);
    expect(logins[0].problems).toEqual([]);
    expect(JSON.parse(logins[0].body ?? '{}')).toMatchObject({ AccountName: ACCOUNT, MerId: KEYS.merchant_id });
    sandbox.screenshot('real-shell-sign-in-home');
  });

  it('after a restart "登录" signs in again from the stored account and password, and no log line holds the ticket', async () => {
    // Quit through the close dialog's "彻底退出" (focused with Tab, pressed with the space bar).
    const [firstShell] = sandbox.children;
    await sleep(500);
    tool('xdotool', ['windowactivate', '--sync', window]);
    tool('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    await sleep(1000);
    tool('xdotool', ['key', '--clearmodifiers', 'Tab']);
    await sleep(300);
    tool('xdotool', ['key', 'space']);
    expect(await exitCode(firstShell, 15_000)).toBe(0);
    await waitUntil(() => visibleMainWindow() === undefined, 10_000, 'the window gone');
    const from = sandbox.log().length;
    ({ window } = await sandbox.startVisible());
    await waitUntil(() => routesSince(from).includes('/login'), 20_000, 'the sign-in page');
    expect(windowSize(window)).toEqual({ width: 900, height: 500 });
    // Nothing is typed: Enter in the restored account field presses "登录" once the form is filled.
    const signedIn = () => services.requests('account_sdk', 'sdk/v2/normal.login').length >= 2;
    for (let round = 0; round < 15 && !signedIn(); round++) {
      tool('xdotool', ['windowactivate', '--sync', window]);
      clickIn(window, ...ACCOUNT_FIELD);
      tool('xdotool', ['key', 'End', 'Return']);
      await waitUntil(signedIn, 1500, 'the second sign-in request').catch(() => undefined);
    }
    expect(signedIn()).toBe(true);
    await reachesHome(from);
    const logins = services.requests('account_sdk', 'sdk/v2/normal.login');
    expect(logins).toHaveLength(2);
    expect(logins[1].problems).toEqual([]);
    // The same account and password as typed before the restart (the password comes out of its sealed form).
    const [first, second] = logins.map((e) => JSON.parse(e.body ?? '{}') as Record<string, unknown>);
    expect(second.AccountName).toBe(ACCOUNT);
    expect(second.Password).toBe(first.Password);
    const changes = sandbox.log().slice(from).filter((e) => e.category === 'user.change');
    expect(changes).toEqual([]);
    const text = sandbox.logText();
    expect(text).not.toContain(TICKET);
    expect(text).not.toContain(PASSWORD);
  });
});
