// The application frame of the built page in headless Chromium, under the
// shell's policy, with the fake host: start-up, routes, the close dialog, the
// tray's quit, the relays and the guarded keys.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { FakeCall, FakeHost, FakeHostOptions } from '../fake-host/fake-host';
import { launch, openPage, type Browser } from './browser';
import { calls, emit, logEntries, profiles } from './fake-page';

// The profile calls go out as the routes change, later on a busy machine: they
// are waited for, and then no more may come.
async function expectProfiles(page: Page, expected: string[]): Promise<void> {
  await expect.poll(() => profiles(page), { timeout: 10_000 }).toEqual(expected);
  await page.waitForTimeout(100);
  expect(await profiles(page)).toEqual(expected);
}
import { shellPolicy } from './release-policy';
import { serveBuild, type StaticServer } from './static-server';

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  const distDir = process.env.VORNW_FRONTEND_DIST_DIR;
  if (!distDir) throw new Error('VORNW_FRONTEND_DIST_DIR is not set: run this test through CTest after the front-end build');
  server = await serveBuild(distDir, shellPolicy());
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(path: string, host: FakeHostOptions = {}) {
  const run = await openPage(browser.context, server.origin + path, host);
  return run;
}

describe('start-up', () => {
  it('logs the file log first, then the device, applies "login" once and replaces / by /login', async () => {
    const { page, problems } = await open('/');
    await page.waitForURL(/\/login$/);
    await page.locator('.auth-route-layout').waitFor();
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__.windows.main.focused);
    const messages = (await logEntries(page)).map((e) => e.message);
    const started = messages.indexOf('前端文件日志已启动。');
    const ready = messages.indexOf('共享设备号初始化成功，开始加载主界面。');
    expect(started).toBeGreaterThanOrEqual(0);
    expect(ready).toBeGreaterThan(started);
    expect((await logEntries(page))[ready]).toMatchObject({ category: 'platform.device.ready', details: { format: 'lowercase-hex32' } });
    await expectProfiles(page, ['login']);
    const navigation = (await logEntries(page)).filter((e) => e.category === 'user.navigation');
    // The router first stamps its own entry at "/", then the redirect replaces it: nothing is pushed.
    expect(navigation.map((e) => e.details!.kind)).not.toContain('pushState');
    expect(navigation.at(-1)).toMatchObject({ message: '页面路由变化。', details: { kind: 'replaceState', route: { pathname: '/login', search: '', hash: '' } } });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows only the failure lines for a device answer of 31 digits', async () => {
    const { page } = await open('/login', { replies: { device_id_get: 'abcdefabcdefabcdefabcdefabcdefa' } });
    await page.waitForFunction(() => document.getElementById('root')!.textContent !== '');
    expect(await page.locator('#root').innerText()).toBe('客户端初始化失败。\n原因：主程序返回了无效设备号\n请保留程序目录中的日志，以便排查。');
    expect(await page.locator('#root > *').count()).toBe(0);
    expect(await profiles(page)).toEqual([]);
    await page.close();
  });
});

// Records every layout the page ever draws, however briefly.
const LAYOUT_RECORDER = `
window.__layoutsDrawn = [];
new MutationObserver(() => {
  for (const name of ['auth-route-layout', 'launcher-layout', 'framed-layout', 'launcher-dock']) {
    if (!window.__layoutsDrawn.includes(name) && document.querySelector('.' + name)) window.__layoutsDrawn.push(name);
  }
}).observe(document, { subtree: true, childList: true });
`;

describe('routes', () => {
  it.each([
    ['/', '/login', ['auth-route-layout']],
    ['/index.html', '/login', ['auth-route-layout']],
    ['/settings/a', '/home', ['launcher-layout', 'launcher-dock']],
  ])('%s is drawn in the layout of %s from its first frame', async (path, target, drawn) => {
    const { page } = await openPage(browser.context, server.origin + path, {}, LAYOUT_RECORDER);
    await page.waitForURL(new RegExp(`${target}$`));
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __layoutsDrawn: string[] }).__layoutsDrawn)).toEqual(drawn);
    await page.close();
  });

  it('/index.html, the page file the main window opens, is the root path: it ends on /login', async () => {
    const { page } = await open('/index.html');
    await page.waitForURL(/\/login$/);
    await page.locator('.auth-page').waitFor();
    await expectProfiles(page, ['login']);
    await page.close();
  });

  it('/settings/a/b ends on /home with the shell profile and the caption', async () => {
    const { page } = await open('/settings/a/b');
    await page.waitForURL(/\/home$/);
    await page.locator('.launcher-chrome-caption').waitFor();
    await expectProfiles(page, ['shell']);
    expect(await page.locator('.launcher-chrome-title').innerText()).toBe('沃恩拉力网');
    expect(await page.getByTitle('最小化到任务栏').count()).toBe(1);
    expect(await page.getByTitle('关闭').count()).toBe(1);
    await page.getByTitle('最小化到任务栏').click();
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__.windows.main.minimized);
    await page.close();
  });

  it('/nowhere shows the not-found page, whose button leads home', async () => {
    const { page } = await open('/nowhere');
    await page.getByText('页面尚未接入').waitFor();
    expect(await page.getByText('当前路由未命中 App Shell 配置，请返回首页或继续补充路由定义。').count()).toBe(1);
    await page.getByRole('button', { name: '回到首页' }).click();
    await page.waitForURL(/\/home$/);
    await expectProfiles(page, ['shell']);
    await page.close();
  });

  it('crossing the /login boundary applies the profile, moving within a side does not', async () => {
    const { page } = await open('/login');
    await page.locator('.auth-route-layout').waitFor();
    for (const path of ['/login/qr', '/home', '/migration', '/login/phone']) {
      await page.evaluate((p) => {
        history.pushState(null, '', p);
        dispatchEvent(new PopStateEvent('popstate'));
      }, path);
      await page.waitForURL(new RegExp(`${path}$`));
    }
    await expectProfiles(page, ['login', 'shell', 'login']);
    await page.close();
  });
});

describe('close dialog', () => {
  it('two close requests open one dialog; Enter minimises and settles both', async () => {
    const { page } = await open('/home');
    await page.locator('.launcher-chrome-caption').waitFor();
    await emit(page, 'vornw://close-requested', { label: 'main' });
    await emit(page, 'vornw://close-requested', { label: 'main' });
    const dialog = page.getByRole('dialog', { name: '关闭沃恩拉力网' });
    await dialog.waitFor();
    expect(await page.getByRole('dialog').count()).toBe(1);
    expect(await dialog.getByText('请选择彻底退出，或最小化到任务栏。').count()).toBe(1);
    for (const name of ['彻底退出', '最小化', '取消关闭']) expect(await dialog.getByRole('button', { name, exact: true }).count()).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('最小化');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__.windows.main.minimized);
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect((await calls(page)).filter((c) => c.name === 'window|minimize')).toHaveLength(1);
    expect((await calls(page)).filter((c) => c.name === 'tray_quit_application')).toHaveLength(0);
    await page.close();
  });

  it('Escape cancels without minimising or quitting', async () => {
    const { page } = await open('/home');
    await page.locator('.launcher-chrome-caption').waitFor();
    await page.getByTitle('关闭').click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const names = (await calls(page)).map((c) => c.name);
    expect(names).not.toContain('window|minimize');
    expect(names).not.toContain('tray_quit_application');
    await page.close();
  });
});

describe('tray quit', () => {
  it('pauses the downloads, logs the refused pause, sends the exit, then quits 1.2 s later', async () => {
    const { page: quitting } = await openWithClock('/home', {
      replies: {
        delivery_task_list: [
          { task_id: 't1', status: 'downloading' },
          { task_id: 't2', status: 'installing' },
        ],
      },
    });
    await quitting.locator('.launcher-chrome-caption').waitFor();
    await quitting.evaluate(() => {
      const fake = (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__;
      fake.handle('delivery_task_pause', (args) => {
        if ((args.request as { task_id: string }).task_id === 't2') throw '安装中的任务不能暂停。';
        return { ok: true };
      });
    });
    await emit(quitting, 'vornw:tray-quit-requested', null);
    await quitting.clock.runFor(100);
    await waitForCalls(quitting, (all) => all.some((c) => c.name === 'telemetry_flush'));
    const messages = (await logEntries(quitting)).map((e) => e.message);
    expect(messages).toEqual(expect.arrayContaining(['退出客户端前暂停进行中的下载任务。', '部分下载任务退出前暂停失败。']));
    const tracked = (await calls(quitting)).filter((c) => c.name === 'telemetry_track').map((c) => (c.args.request as { event: string }).event);
    expect(tracked).toContain('platform_exit');
    expect((await calls(quitting)).filter((c) => c.name === 'tray_quit_application')).toHaveLength(0);
    expect(await quitting.getByRole('dialog').count()).toBe(0);
    await quitting.clock.runFor(1200);
    await waitForCalls(quitting, (all) => all.some((c) => c.name === 'tray_quit_application'));
    await quitting.close();
  });
});

async function openWithClock(path: string, host: FakeHostOptions) {
  const { fakeHostScript } = await import('../fake-host/bundle');
  const page = await browser.context.newPage();
  await page.clock.install();
  await page.addInitScript({ content: await fakeHostScript(host) });
  await page.goto(server.origin + path);
  return { page };
}

async function waitForCalls(page: Page, done: (all: FakeCall[]) => boolean) {
  for (let i = 0; i < 100; i++) {
    if (done(await calls(page))) return;
    await page.clock.runFor(10);
  }
  throw new Error('the expected host calls did not come');
}

describe('relays', () => {
  it('a listen that fails once still relays after 50 ms; a JSON-quoted ticket loses its quotes', async () => {
    const page = await browser.context.newPage();
    const { fakeHostScript } = await import('../fake-host/bundle');
    await page.addInitScript({
      content: (await fakeHostScript({})) + "\nwindow.__VORNW_FAKE_HOST__.failNextListen(1, '宿主尚未就绪。');",
    });
    await page.addInitScript(() => {
      (window as unknown as { __tickets: unknown[] }).__tickets = [];
      window.addEventListener('vornw:sns-login-pipe', (e) => (window as unknown as { __tickets: unknown[] }).__tickets.push((e as CustomEvent).detail));
    });
    await page.goto(server.origin + '/login');
    await page.locator('.auth-route-layout').waitFor();
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__.listenerCount('sns-login-pipe') === 1);
    await emit(page, 'sns-login-pipe', '"ticket-7"');
    expect(await page.evaluate(() => (window as unknown as { __tickets: unknown[] }).__tickets)).toEqual(['ticket-7']);
    await page.close();
  });
});

describe('guarded keys', () => {
  it('F5, F12, Ctrl+R, Ctrl+Shift+I and Alt+Left do nothing; Ctrl+A selects inside an input only', async () => {
    const { page } = await open('/login');
    await page.locator('.auth-route-layout').waitFor();
    await page.evaluate(() => {
      history.pushState(null, '', '/login/qr');
      (window as unknown as { __marker: boolean }).__marker = true;
      const input = document.createElement('input');
      input.id = 'probe';
      input.value = 'abc';
      const text = document.createElement('p');
      text.textContent = '可选的文字';
      document.body.append(input, text);
    });
    for (const key of ['F5', 'F12', 'Control+R', 'Control+Shift+I', 'Alt+ArrowLeft']) await page.keyboard.press(key);
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => [(window as unknown as { __marker?: boolean }).__marker, location.pathname])).toEqual([true, '/login/qr']);
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+A');
    expect(await page.evaluate(() => getSelection()?.toString())).toBe('');
    await page.locator('#probe').focus();
    await page.keyboard.press('Control+A');
    expect(await page.evaluate(() => {
      const input = document.getElementById('probe') as HTMLInputElement;
      return [input.selectionStart, input.selectionEnd];
    })).toEqual([0, 3]);
    await page.close();
  });
});
