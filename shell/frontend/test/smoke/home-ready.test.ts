// The home-ready tasks in headless Chromium with the fake host, on a
// controlled clock: install discovery, the unfinished-download prompt,
// redownload, the post-login update check and return to the older client.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { DeliveryTask, DeliveryTaskStatus } from '@vornw/command-records';
import { fakeHostScript } from '../fake-host/bundle';
import type { FakeHostOptions } from '../fake-host/fake-host';
import { usableCandidate } from '../fake-host/install-model';
import { launchFresh } from './browser';
import { callsOf, emit } from './fake-page';
import { serveHarness } from './home-ready/serve';
import type { StaticServer } from './static-server';

let server: StaticServer;
let browser: Awaited<ReturnType<typeof launchFresh>>;

beforeAll(async () => {
  server = await serveHarness();
  browser = await launchFresh();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const A = '/games/A/ArdentHero';
const B = '/games/B/ArdentHero';
const C = '/data/Games';
const PROMPT_KEY = 'vornw-platform-next.legacy.install-prompt.v1:acc-1';
const MIB = 1024 * 1024;
const START = Date.UTC(2026, 0, 5, 8, 0, 0);

const valid = (path: string) => usableCandidate(path, { source: '历史配置文件', client_signature_date: '2024-03-01' });

const task = (task_id: string, status: DeliveryTaskStatus, extra: Partial<DeliveryTask> = {}): DeliveryTask => ({
  task_id,
  game_id: '82',
  task_type: 'download',
  status,
  progress_rate: 0,
  retry_count: 0,
  ...extra,
});

interface Run {
  page: Page;
  problems: string[];
}

async function open(host: FakeHostOptions, context?: Awaited<ReturnType<typeof browser.newContext>>): Promise<Run> {
  const page = await (context ?? (await browser.newContext())).newPage();
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  // Time stands still unless the test moves it. Nothing is loaded yet, so the
  // pause can lie well ahead: a busy machine may take a while between the calls.
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 60_000);
  await page.addInitScript({ content: await fakeHostScript(host) });
  await page.goto(`${server.origin}/home`, { waitUntil: 'load' });
  return { page, problems };
}

const dialog = (page: Page, name: string) => page.getByRole('dialog', { name, exact: true });
// Polled from here: the page's own animation frames and timers stand still with its clock.
const waitForCalls = (page: Page, name: string, count: number) =>
  expect.poll(async () => (await callsOf(page, name)).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(count);
// The home content has loaded once the home view's frame has.
const homeReady = (page: Page) => page.frameLocator('iframe').locator('body').waitFor();
// A button of a dialog by its text (the close mark carries the cancel label as its name).
const button = (page: Page, title: string, label: string) => dialog(page, title).locator('button.vw-button', { hasText: label });
const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

describe('install discovery', () => {
  it('shows one valid installation 3 s after the frame loaded, tagged "推荐"; closing stores "dismissed" and a reload shows nothing', async () => {
    const host: FakeHostOptions = { install: { candidates: [valid(A)] } };
    const context = await browser.newContext();
    const { page, problems } = await open(host, context);
    await dialog(page, '正在扫描历史客户端').waitFor();
    expect(await page.getByText('正在扫描历史客户端，请稍候...').count()).toBe(1);
    await page.clock.runFor(2999);
    expect(await callsOf(page, 'legacy_install_scan')).toEqual([]);
    await page.clock.runFor(1);
    const found = dialog(page, '检测到本地客户端');
    await found.waitFor();
    expect((await callsOf(page, 'legacy_install_scan')).map((c) => c.args)).toEqual([{ deepScan: true }]);
    const item = found.getByRole('listbox', { name: '本地客户端目录' }).getByRole('option');
    expect(await item.innerText()).toContain('推荐');
    expect(await item.innerText()).toContain('来源：历史配置文件 · 客户端版本日期：2024-03-01 · 可用');
    await waitForCalls(page, 'platform_local_mark_legacy_scan_done', 1);
    await found.getByRole('button', { name: '关闭' }).click();
    expect(await dialog(page, '检测到本地客户端').count()).toBe(0);
    expect(await stored(page, PROMPT_KEY)).toBe('dismissed');

    await page.reload({ waitUntil: 'load' });
    await dialog(page, '正在扫描历史客户端').waitFor();
    await page.clock.runFor(3000);
    await waitForCalls(page, 'platform_local_mark_legacy_scan_done', 1);
    await page.clock.runFor(100);
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('lists the history configuration first on the same date; the chosen one is saved and the answer is "accepted"', async () => {
    const { page } = await open({ install: { candidates: [{ ...valid(A), source: '默认安装目录' }, valid(B)] } });
    await dialog(page, '正在扫描历史客户端').waitFor();
    await page.clock.runFor(3000);
    const found = dialog(page, '检测到本地客户端');
    await found.waitFor();
    const items = found.getByRole('listbox', { name: '本地客户端目录' }).getByRole('option');
    expect(await items.allInnerTexts()).toEqual([
      expect.stringMatching(new RegExp(`^${B}\\s*推荐`)),
      expect.not.stringContaining('推荐'),
    ]);
    await items.nth(1).click();
    await found.getByRole('button', { name: '使用所选客户端' }).click();
    await expect.poll(() => stored(page, PROMPT_KEY)).toBe('accepted');
    expect((await callsOf(page, 'legacy_install_set')).map((c) => c.args)).toEqual([{ request: { game_id: '82', install_path: A } }]);
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.context().close();
  });

  it('takes the folder from the keyboard: the focus on the selected folder, the arrows move the selection, Enter uses it', async () => {
    const { page } = await open({ install: { candidates: [{ ...valid(A), source: '默认安装目录' }, valid(B)] } });
    await dialog(page, '正在扫描历史客户端').waitFor();
    await page.clock.runFor(3000);
    const found = dialog(page, '检测到本地客户端');
    await found.waitFor();
    const options = found.getByRole('listbox', { name: '本地客户端目录' }).getByRole('option');
    await expect.poll(() => options.first().evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('ArrowDown');
    expect(await options.nth(1).getAttribute('aria-selected')).toBe('true');
    expect(await options.nth(1).evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await found.locator('.legacy-install-path').first().innerText()).toBe(A);
    await page.keyboard.press('Enter');
    await expect.poll(() => stored(page, PROMPT_KEY)).toBe('accepted');
    expect((await callsOf(page, 'legacy_install_set')).map((c) => c.args)).toEqual([{ request: { game_id: '82', install_path: A } }]);
    await page.context().close();
  });

  it('nothing found plus an unfinished download of an earlier run: no dialog', async () => {
    const { page } = await open({
      install: { candidates: [] },
      legacy: { tasks: [task('delivery-recovered-82-1', 'downloading', { progress_rate: 12 })] },
    });
    await dialog(page, '正在扫描历史客户端').waitFor();
    await page.clock.runFor(3000);
    await waitForCalls(page, 'platform_local_mark_legacy_scan_done', 1);
    await page.clock.runFor(100);
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.context().close();
  });

  it('a dialog closed while the scan runs is not reopened by its result', async () => {
    const { page } = await open({ install: { candidates: [valid(A)] }, hold: ['legacy_install_scan'] });
    const scanning = dialog(page, '正在扫描历史客户端');
    await scanning.waitFor();
    await scanning.getByRole('button', { name: '关闭' }).click();
    await page.clock.runFor(3000);
    await waitForCalls(page, 'legacy_install_scan', 1);
    await page.evaluate(() => (window as unknown as { __VORNW_FAKE_HOST__: { release(n: string): number } }).__VORNW_FAKE_HOST__.release('legacy_install_scan'));
    await waitForCalls(page, 'platform_local_mark_legacy_scan_done', 1);
    await page.clock.runFor(100);
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await stored(page, PROMPT_KEY)).toBeNull();
    await page.context().close();
  });

  it('asks "发现未完成的游戏下载" once in a page, also after leaving the home view and coming back', async () => {
    const { page } = await open({
      install: { firstOpen: false, recorded: { install_path: A } },
      legacy: { tasks: [task('delivery-recovered-82-3', 'paused', { downloaded_bytes: 256 * MIB, total_bytes: 1024 * MIB })] },
    });
    const prompt = dialog(page, '发现未完成的游戏下载');
    await prompt.waitFor();
    expect(await prompt.innerText()).toContain('检测到上次未完成的游戏下载：已下载 256.00MB/1.00GB（25%）。是否从上次进度继续下载？');
    await button(page, '发现未完成的游戏下载', '稍后再说').click();
    await page.getByRole('link', { name: '离开主页' }).click();
    await page.getByRole('link', { name: '回到主页' }).click();
    await waitForCalls(page, 'delivery_task_list', 2);
    await page.clock.runFor(100);
    expect(await dialog(page, '发现未完成的游戏下载').count()).toBe(0);
    expect(await callsOf(page, 'delivery_task_resume')).toEqual([]);
    await page.context().close();
  });
});

describe('redownload', () => {
  const message = (folder: string) => `此操作会彻底删除文件夹 ${folder} 下的全部文件，注意保存重要文件。确认要重新下载吗？`;

  it('with A recorded and B selected both questions name A, and "取消" on the second makes no call', async () => {
    const { page } = await open({ install: { recorded: { install_path: A, available: false }, candidates: [valid(B)] }, legacy: {} });
    await dialog(page, '正在扫描历史客户端').waitFor();
    await page.clock.runFor(3000);
    const found = dialog(page, '检测到本地客户端');
    await found.waitFor();
    await found.getByRole('button', { name: '重新下载' }).click();
    const first = dialog(page, '重新下载确认');
    expect(await first.innerText()).toContain(message(A));
    await button(page, '重新下载确认', '确认重新下载').click();
    const second = dialog(page, '再次确认');
    expect(await second.innerText()).toContain(`再次确认：${message(A)}`);
    await button(page, '再次确认', '取消').click();
    await page.clock.runFor(100);
    expect(await callsOf(page, 'legacy_clear_and_redownload')).toEqual([]);
    expect(await callsOf(page, 'delivery_task_create')).toEqual([]);
    expect(await dialog(page, '检测到本地客户端').count()).toBe(1);
    await page.context().close();
  });

  it('after the folder chooser it still asks, naming the recorded folder', async () => {
    const { page } = await open({ install: { recorded: { install_path: A, available: false }, candidates: [], chooser: [C] }, legacy: {} });
    await dialog(page, '正在扫描历史客户端').waitFor();
    await page.clock.runFor(3000);
    const nothing = dialog(page, '未发现历史客户端');
    await nothing.waitFor();
    await nothing.getByRole('button', { name: '重新下载' }).click();
    const first = dialog(page, '重新下载确认');
    expect(await first.innerText()).toContain(message(A));
    await button(page, '重新下载确认', '取消').click();
    await page.clock.runFor(100);
    expect(await callsOf(page, 'legacy_pick_install_directory')).toHaveLength(1);
    expect(await callsOf(page, 'legacy_clear_and_redownload')).toEqual([]);
    await page.context().close();
  });

  it('confirming both in the settings dialog clears, creates the task and hands it to the dock', async () => {
    const { page } = await open({ install: { firstOpen: false, recorded: { install_path: A } }, legacy: {} });
    await page.getByRole('button', { name: '设置', exact: true }).click();
    const settings = dialog(page, 'Ardent 英雄设置');
    await settings.getByText(A, { exact: true }).waitFor();
    await settings.getByRole('button', { name: '重新下载' }).click();
    await button(page, '重新下载确认', '确认重新下载').click();
    await button(page, '再次确认', '确认删除并重新下载').click();
    await page.getByTestId('created-task').getByText('delivery-82-1').waitFor();
    expect((await callsOf(page, 'legacy_clear_and_redownload')).map((c) => c.args)).toEqual([{ request: { install_path: A } }]);
    const created = (await callsOf(page, 'delivery_task_create')).map((c) => c.args.request);
    expect(created).toMatchObject([{ game_id: '82', task_type: 'download', source_policy: 'legacy-redownload', install_path: A }]);
    expect(await dialog(page, 'Ardent 英雄设置').count()).toBe(0);
    await page.context().close();
  });
});

describe('the post-login update check', () => {
  it('calls prepare_update "login_home_ready" once per account, also after leaving /home and coming back', async () => {
    const { page } = await open({
      install: { firstOpen: false, recorded: { install_path: A } },
      replies: { runtime_prepare_update: { accepted: true, process: { game_id: '82', status: 'checking_update', update_message: '检查更新中' } } },
    });
    await homeReady(page);
    await page.clock.runFor(10);
    await waitForCalls(page, 'runtime_prepare_update', 1);
    expect((await callsOf(page, 'runtime_prepare_update')).map((c) => c.args)).toEqual([
      { request: { game_id: '82', account_id: 'acc-1', reason: 'login_home_ready' } },
    ]);
    await page.getByRole('link', { name: '离开主页' }).click();
    await page.getByRole('link', { name: '回到主页' }).click();
    await homeReady(page);
    await page.clock.runFor(3000);
    await waitForCalls(page, 'delivery_task_list', 2);
    expect(await callsOf(page, 'runtime_prepare_update')).toHaveLength(1);
    await page.context().close();
  });

  it('skips the check without a usable recorded folder', async () => {
    const { page } = await open({ install: { firstOpen: false, recorded: { install_path: A, available: false } } });
    await homeReady(page);
    await page.clock.runFor(3000);
    await waitForCalls(page, 'legacy_install_get', 2);
    await page.clock.runFor(100);
    expect(await callsOf(page, 'runtime_prepare_update')).toEqual([]);
    await page.context().close();
  });
});

describe('return to the older client', () => {
  it('cancels the downloads first, follows the restore and can be closed after a failure', async () => {
    const { page } = await open({
      install: { firstOpen: false, recorded: { install_path: A } },
      legacy: {
        openOrRestore: { status: 'restore_started' },
        tasks: [task('t-running', 'downloading'), task('t-paused', 'paused'), task('t-done', 'completed')],
      },
    });
    await page.getByRole('button', { name: '返回旧版' }).click();
    const restore = dialog(page, '返回旧版');
    await restore.getByText('旧版拉力网恢复正在进行中，请稍候。').waitFor();
    const names = (await callsOf(page, 'delivery_task_cancel')).map((c) => (c.args.request as { task_id: string }).task_id);
    expect(names).toEqual(['t-running', 't-paused']);
    const order = (await page.evaluate(() => (window as unknown as { __VORNW_FAKE_HOST__: { calls: Array<{ name: string }> } }).__VORNW_FAKE_HOST__.calls.map((c) => c.name)))
      .filter((n) => n === 'delivery_task_cancel' || n === 'legacy_launcher_open_or_restore');
    expect(order).toEqual(['delivery_task_cancel', 'delivery_task_cancel', 'legacy_launcher_open_or_restore']);
    expect(await restore.getByText('下载中').count()).toBe(1);
    expect(await restore.getByRole('button', { name: '关闭' }).count()).toBe(0);

    void emit(page, 'vornw:legacy-launcher-restore', {
      status: 'downloading',
      message: '正在下载旧版拉力网',
      progress_rate: 42.4,
      downloaded_bytes: 5.25 * MIB,
      total_bytes: 12 * MIB,
    });
    await page.clock.runFor(10);
    await restore.getByText('5.3 MB / 12 MB').waitFor();
    expect(await restore.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('42');

    void emit(page, 'vornw:legacy-launcher-restore', { status: 'failed', message: '旧版拉力网安装失败', progress_rate: 'x' });
    await page.clock.runFor(10);
    await restore.getByText('恢复失败').waitFor();
    expect(await restore.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0');
    await restore.getByRole('button', { name: '关闭' }).click();
    expect(await dialog(page, '返回旧版').count()).toBe(0);
    await page.context().close();
  });
});
