// The real shell program with this front end under Xvfb and openbox, in a
// sandbox program folder with the debug switch on: checked through its
// JSON-lines log, xdotool and screenshots. Commands the shell does not carry
// yet are refused by it, and the page goes on as it would.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Sandbox, exitCode, required, tool, typePasswordSignIn, visibleMainWindow, waitUntil, windowSize } from './sandbox';
import { chooseQuit, startTray, stopTray } from './tray';

const SHELL = required('VORNW_SHELL_EXE');
const WEBEXT = required('VORNW_WEBEXT_DIR');

let sandbox: Sandbox;
let trayReady = false;

beforeAll(async () => {
  trayReady = await startTray();
});
afterAll(() => stopTray());
afterEach(async () => {
  await sandbox?.dispose();
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function started(): Promise<{ shell: ReturnType<Sandbox['start']>; window: string }> {
  sandbox = new Sandbox(SHELL, WEBEXT);
  return sandbox.startVisible();
}

/**
 * Started, and the page's first render done: its router has logged the
 * redirect to /login. The close dialog's host listens from that render on; a
 * close asked before it (Alt+F4 a fixed while after the device id, on a
 * loaded machine) found no dialog to open, and Enter then had nothing to answer.
 */
async function startedAndRendered(): Promise<{ shell: ReturnType<Sandbox['start']>; window: string }> {
  const shown = await started();
  await waitUntil(
    () => sandbox.log().find((e) => e.category === 'user.navigation' && (e.details?.route as { pathname?: string })?.pathname === '/login'),
    30_000,
    'the first render (the logged redirect to /login)',
  );
  return shown;
}

describe('the frame in the real shell', () => {
  it('boots in order, logs the redirect to /login and sizes the window 900×500', async () => {
    const { window } = await started();
    const messages = sandbox.log().map((e) => e.message);
    const logStarted = messages.indexOf('前端文件日志已启动。');
    const ready = messages.indexOf('共享设备号初始化成功，开始加载主界面。');
    expect(logStarted).toBeGreaterThanOrEqual(0);
    expect(ready).toBeGreaterThan(logStarted);
    expect(sandbox.log()[ready].details).toEqual({ format: 'lowercase-hex32' });
    const navigation = await waitUntil(
      () => sandbox.log().find((e) => e.category === 'user.navigation' && e.message === '页面路由变化。' && (e.details?.route as { pathname?: string })?.pathname === '/login'),
      20_000,
      'the logged redirect',
    );
    expect(navigation.details).toMatchObject({ kind: 'replaceState' });
    await waitUntil(() => windowSize(window).width === 900 && windowSize(window).height === 500, 10_000, 'the login profile size');
  });

  it('Alt+F4 asks, Enter minimises, and a second start brings the window back', async () => {
    const { window } = await startedAndRendered();
    await sleep(500);
    tool('xdotool', ['windowactivate', '--sync', window]);
    tool('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    await sleep(1000);
    sandbox.screenshot('real-shell-close-dialog');
    expect(visibleMainWindow()).toBe(window);
    tool('xdotool', ['key', 'Return']);
    await waitUntil(() => visibleMainWindow() === undefined || /_NET_WM_STATE_HIDDEN/.test(tool('xprop', ['-id', window, '_NET_WM_STATE'])), 10_000, 'the minimised window');
    const second = sandbox.start();
    expect(await exitCode(second, 20_000)).toBe(0);
    await waitUntil(() => visibleMainWindow() === window && !/_NET_WM_STATE_HIDDEN/.test(tool('xprop', ['-id', window, '_NET_WM_STATE'])), 15_000, 'the window back');
  });

  it('a close asked before the page listens opens the dialog once the page is up, and a later close asks again', async () => {
    sandbox = new Sandbox(SHELL, WEBEXT);
    sandbox.start();
    // The page's web process is held from its first moment, before it runs
    // anything of the page: the window's close comes before the page listens
    // to it, and long before its first render.
    // The search does not yield to the event loop, so that no timer of a busy
    // machine delays it.
    let held: number[] = [];
    const end = Date.now() + 30_000;
    while (held.length === 0 && Date.now() < end) {
      held = sandbox.webProcesses();
      for (const pid of held) process.kill(pid, 'SIGSTOP');
    }
    expect(held.length).toBeGreaterThan(0);
    let window = '';
    try {
      expect(sandbox.find('platform.device.ready', '共享设备号初始化成功，开始加载主界面。')).toBeUndefined();
      window = await waitUntil(() => visibleMainWindow(), 30_000, 'the visible main window');
      tool('xdotool', ['windowactivate', '--sync', window]);
      tool('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
      await sleep(1000);
    } finally {
      for (const pid of held) process.kill(pid, 'SIGCONT');
    }
    await waitUntil(
      () => sandbox.log().find((e) => e.category === 'user.navigation' && (e.details?.route as { pathname?: string })?.pathname === '/login'),
      30_000,
      'the first render (the logged redirect to /login)',
    );
    await sleep(1000);
    sandbox.screenshot('real-shell-early-close-dialog');
    expect(visibleMainWindow()).toBe(window);
    const minimised = () => visibleMainWindow() === undefined || /_NET_WM_STATE_HIDDEN/.test(tool('xprop', ['-id', window, '_NET_WM_STATE']));
    // The dialog the early close asked for is up: Enter answers it with "最小化".
    tool('xdotool', ['windowactivate', '--sync', window]);
    tool('xdotool', ['key', 'Return']);
    await waitUntil(minimised, 10_000, 'the window minimised by the early close’s dialog');
    // A second start brings the window back, and its close asks again.
    expect(await exitCode(sandbox.start(), 20_000)).toBe(0);
    await waitUntil(() => visibleMainWindow() === window && !minimised(), 15_000, 'the window back');
    await sleep(500);
    tool('xdotool', ['windowactivate', '--sync', window]);
    tool('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    await sleep(1000);
    tool('xdotool', ['key', 'Return']);
    await waitUntil(minimised, 10_000, 'the window minimised by the later close’s dialog');
  });

  it.each([
    ['the tray', false],
    ['the tray and the quit dialog', true],
  ])('quitting from %s ends with 0 and the front end’s confirmation', async (_name, throughDialog) => {
    if (!trayReady) return void console.warn('no system tray program (trayer) here; skipped');
    const { shell, window } = await startedAndRendered();
    await sleep(500);
    if (throughDialog) {
      // The close dialog's "彻底退出" runs the same quit as the tray's entry.
      tool('xdotool', ['windowactivate', '--sync', window]);
      tool('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
      await sleep(1000);
      tool('xdotool', ['key', '--clearmodifiers', 'Tab']);
      await sleep(300);
      sandbox.screenshot('real-shell-quit-dialog');
      // Enter always minimises in this dialog: the focused button is pressed with the space bar.
      tool('xdotool', ['key', 'space']);
    } else {
      await chooseQuit();
    }
    const asked = Date.now();
    expect(await exitCode(shell, 12_000)).toBe(0);
    expect(Date.now() - asked).toBeLessThan(7000);
    expect(sandbox.find('platform.tray', '程序即将退出。')?.details).toEqual({ reason: 'tray_frontend_confirmed' });
  });
});

describe('the sign-in page in the real shell', () => {
  it('keeps the built-in background when the shell has no background yet', async () => {
    const { window } = await started();
    const kept = await sandbox.waitForLog('login.background.apply', '登录背景缓存不可用，保留内置默认图。', 20_000);
    expect(kept.level).toBe('warning');
    // The shell's own resolution runs and fails without a reachable configuration.
    expect(String(kept.details?.error)).toContain('登录背景');
    expect(windowSize(window)).toEqual({ width: 900, height: 500 });
    expect(sandbox.find('login.background.apply', '背景图已应用到登录页。')).toBeUndefined();
  });

  it('takes typed text and clicks, and shows the shell’s refusal of the sign-in', async () => {
    const { window } = await started();
    await sleep(1500);
    // The account field, then the password field (the form's first two inputs), then "登录".
    await typePasswordSignIn(window, 'typed-user', 'typed-secret', false);
    const clicked = await waitUntil(
      () => sandbox.log().find((e) => e.category === 'user.click' && (e.details?.target as { text?: string } | undefined)?.text === '登录'),
      20_000,
      'the logged click on 登录',
    );
    expect(clicked.details?.route).toMatchObject({ pathname: '/login' });
    // The shell refuses the account call; the page reports the failed sign-in and shows it.
    await waitUntil(() => sandbox.log().find((e) => e.details?.event_name === 'account_login_result'), 10_000, 'the reported failed sign-in');
    await sleep(500);
    sandbox.screenshot('real-shell-sign-in-refused');
    const changes = sandbox.log().filter((e) => e.category === 'user.change');
    expect(changes.map((e) => (e.details?.control as { type?: string }).type)).toEqual(['text', 'password']);
    const text = JSON.stringify(sandbox.log());
    expect(text).not.toContain('typed-secret');
    expect(text).not.toContain('typed-user');
    expect(visibleMainWindow()).toBe(window);
    expect(windowSize(window)).toEqual({ width: 900, height: 500 });
  });
});
