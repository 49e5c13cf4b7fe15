// The home view and the launcher dock of the built page in headless Chromium,
// under the shell's policy, with the fake host's catalog, delivery and runtime
// models and the home page's frame on a loopback page of its own. The page's
// clock is controlled: after sign-in it stands still and the tests move it.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fakeHostScript } from '../fake-host/bundle';
import { sourceConfigReply, type FakeHost, type FakeHostOptions } from '../fake-host/fake-host';
import type { FakeTask } from '../fake-host/delivery-model';
import type { FakeRuntimeState } from '../fake-host/runtime-model';
import { callsOf, storedText } from './fake-page';
import { serveBuiltPage } from './served';

const served = serveBuiltPage({ frame: true });


// A VornLogin installation whose main page is the loopback page.
const sourceConfig = (fields: Record<string, string> = {}) =>
  sourceConfigReply({ exists: true, path: '/opt/vornw/source.cfg', source_type: 'VornLogin', custom_main_url: served.frame.url, ...fields });

const detail = (installState: string) => ({
  game: { game_id: '82', name: 'Ardent 英雄', install_state: installState, manifest_version: '1.0.0', latest_version: '1.0.1', recommended: true },
  server_policy: { selection_required: true, allow_last_server_auto_pick: false },
  launch_policy: { launch_mode: 'legacy-client', runtime_channel: 'legacy-shell' },
});

const SERVERS = [
  { server_id: 'srv-1', server_name: '电信一区', region_code: 'telecom', server_type: 1, server_guid: 'srv-1', exec_ext: '', recommended: false },
  { server_id: 'srv-12', server_name: '网通十二区', region_code: 'netcom', server_type: 2, recommended: true },
];

type WithFake = { __VORNW_FAKE_HOST__: FakeHost };

/**
 * Runs `body` on the page's fake host and returns its value; a promise (an
 * event on its way) is not waited for, since the page's clock stands still.
 */
const onHost = <T,>(page: Page, body: (host: FakeHost, arg: never) => T, arg?: unknown): Promise<T> =>
  page.evaluate(
    ([source, a]) => {
      const host = (window as unknown as WithFake).__VORNW_FAKE_HOST__;
      const value = new Function('host', 'arg', `return (${source})(host, arg);`)(host, a);
      return value instanceof Promise ? null : value;
    },
    [body.toString(), arg] as const,
  ) as Promise<T>;

const dockButton = (page: Page) => page.locator('.launcher-dock-primary');

/** Moves the page's clock: timers, and the host's events, which it sends on a timer. */
async function advance(page: Page, ms: number) {
  await page.clock.runFor(ms);
}

/** Waits (on the test's own clock) until `read` gives `expected`. */
const eventually = <T,>(read: () => Promise<T>) => expect.poll(read, { timeout: 10_000, interval: 50 });

/** Opens the page with the fake host and a controlled clock. */
async function openAt(path: string, host: FakeHostOptions) {
  const context = await served.browser.newContext();
  const page = await context.newPage();
  await page.addInitScript({ content: await fakeHostScript(host) });
  // The titles of the confirmations the page asks, in order.
  await page.addInitScript(() => {
    const titles: string[] = [];
    (window as unknown as { __confirmTitles: string[] }).__confirmTitles = titles;
    window.addEventListener('vornw:legacy-confirm-request', (event) => titles.push((event as CustomEvent<{ title: string }>).detail.title));
  });
  await page.clock.install();
  await page.goto(served.server.origin + path);
  return page;
}

/** Signs in with the password form and stops the clock on /home with the dock loaded. */
async function signedIn(host: FakeHostOptions) {
  // Not the first open, and a usable folder that is not stored: install discovery skips its scan and the
  // post-login update check skips its update, so neither covers nor holds the dock.
  const install = host.install ?? { firstOpen: false, recorded: { install_path: '/opt/VornGame/ArdentHero/', available: true, persisted: false } };
  const page = await openAt('/login', { ...host, install, replies: { source_config_get: sourceConfig(), ...(host.replies ?? {}) } });
  await page.getByPlaceholder('请输入账号').fill('alice');
  await page.getByPlaceholder('请输入密码').fill('secret-1');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await page.waitForURL(/\/home$/);
  await dockButton(page).waitFor();
  // The update check starts on a timer once the home frame has loaded: the
  // clock stops only after it has settled, or a frame that loads late would
  // leave it waiting on the stopped clock, the dock held on "准备检查更新…".
  await expect.poll(() => dockButton(page).innerText(), { timeout: 20_000, interval: 50 }).not.toMatch(/检查更新/);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await advance(page, 200);
  return page;
}

const text = async (page: Page) => ({
  button: await dockButton(page).innerText(),
  title: await page.locator('#launcher-dock-primary-tip').textContent(),
  label: await dockButton(page).getAttribute('aria-label'),
});

describe('home view', () => {
  it('frames the loopback page once, marks the embed interactive once and opens the side pages', async () => {
    const before = served.frame.requests.length;
    const page = await signedIn({ models: { catalog: { details: { '82': detail('installed') }, servers: { '82': SERVERS } } } });
    const home = page.frameLocator('iframe[title="沃恩拉力网主界面网页"]');
    await home.locator('#news').waitFor();
    expect(served.frame.requests.slice(before)).toEqual(['/home.html']);
    expect(await page.locator('iframe').getAttribute('src')).toBe(served.frame.url);
    expect(await page.locator('iframe').getAttribute('scrolling')).toBe('no');
    expect(await callsOf(page, 'platform_mark_embed_interactive')).toHaveLength(1);

    const bar = page.getByRole('navigation', { name: '快捷入口' });
    await bar.getByRole('button', { name: '客服中心' }).click();
    await bar.getByRole('button', { name: '战绩查询' }).click();
    await bar.getByRole('button', { name: '账号' }).click();
    await page.getByRole('menuitem', { name: '账号中心' }).click();
    await eventually(async () => (await callsOf(page, 'shell_open_external_url')).map((c) => c.args)).toEqual([
      { url: 'https://kf.vornw.com/' },
      { url: 'https://ardent.vornw.com/record/' },
      { url: 'https://account.vornw.com/' },
    ]);

    // Escape folds the fly-out and gives the focus back to its button.
    const account = bar.getByRole('button', { name: '账号' });
    await account.click();
    await page.getByRole('menuitem', { name: '切换账号' }).waitFor();
    await page.keyboard.press('Escape');
    await eventually(() => page.getByRole('menu').count()).toBe(0);
    expect(await account.getAttribute('aria-expanded')).toBe('false');
    expect(await account.evaluate((el) => el === document.activeElement)).toBe(true);

    await account.click();
    await page.getByRole('menuitem', { name: '切换账号' }).click();
    await page.waitForURL(/\/login$/);
    expect(await storedText(page)).toContain('vornw-platform-next.auth.session.v1=');
    await page.context().close();
  });

  it('shows the still picture in the partner channel, with no account actions', async () => {
    const page = await openAt('/home', { replies: { source_config_get: sourceConfig({ source_type: 'Pebble' }) } });
    const picture = page.getByAltText('Ardent英雄 动漫 MOBA 网游');
    await picture.waitFor();
    expect(await picture.getAttribute('src')).toBe('/qt-legacy/games/82/background1.jpg');
    expect(await picture.getAttribute('draggable')).toBe('false');
    expect(await page.locator('iframe').count()).toBe(0);
    expect(await page.getByRole('button', { name: '客服中心' }).count()).toBe(0);
    await page.context().close();
  });

  it('frames the official home page with the platform query outside VornLogin', async () => {
    const page = await openAt('/home', { replies: { source_config_get: sourceConfig({ source_type: '' }) } });
    await page.locator('iframe').waitFor({ state: 'attached' });
    expect(await page.locator('iframe').getAttribute('src')).toBe('https://ardent.vornw.com/?ct=platform&co=893761');
    await page.context().close();
  });
});

describe('the settings button', () => {
  it('says what its dialog is busy with: "读取中…" while the folder is read, "选择中…" while the chooser is open', async () => {
    const page = await signedIn({ models: { catalog: { details: { '82': detail('installed') }, servers: { '82': SERVERS } }, delivery: { tasks: [] }, runtime: {} } });
    const settingsButton = page.locator('.launcher-dock-settings');
    expect(await settingsButton.innerText()).toBe('设置');
    for (const [held, start, busy] of [
      ['legacy_install_get', () => settingsButton.click(), '读取中…'],
      ['legacy_pick_install_directory', () => page.getByRole('dialog', { name: 'Ardent 英雄设置' }).getByRole('button', { name: '手动设置' }).click(), '选择中…'],
    ] as const) {
      await onHost(page, (h, name: string) => h.hold(name), held);
      await start();
      await advance(page, 10);
      await eventually(() => settingsButton.innerText()).toBe(busy);
      await page.evaluate((name) => (window as unknown as WithFake).__VORNW_FAKE_HOST__.release(name), held);
      await advance(page, 10);
      await eventually(() => settingsButton.innerText()).toBe('设置');
    }
    await page.context().close();
  });
});

describe('download', () => {
  const host = (tasks: FakeTask[] = []): FakeHostOptions => ({
    models: { catalog: { details: { '82': detail('not_installed') }, servers: { '82': SERVERS } }, delivery: { tasks }, runtime: {} },
  });

  it('creates the stated task, shows its progress, pauses it and offers a new download after a failure', async () => {
    const page = await signedIn(host());
    await eventually(() => text(page)).toEqual({ button: '下载游戏', title: '未检测到本地游戏客户端，点击下载游戏', label: '下载游戏：Ardent 英雄' });
    await dockButton(page).click();
    await eventually(() => onHost(page, (h) => h.models.delivery!.created)).toEqual([
      { game_id: '82', task_type: 'download', source_policy: 'legacy-dock', idempotency_key: expect.stringMatching(/^dock-delivery-82-100200300-\d+$/), install_path: '/opt/VornGame/ArdentHero/' },
    ]);

    await onHost(page, (h) =>
      h.models.delivery!.progress('delivery-82-1', { status: 'downloading', downloaded_bytes: 400 * 1024 * 1024, total_bytes: 1024 * 1024 * 1024, speed_bytes_per_sec: 2 * 1024 * 1024, progress_rate: 37.5 }),
    );
    await advance(page, 10);
    const area = page.getByRole('region', { name: '游戏下载与解压进度' });
    await eventually(() => area.innerText()).toMatch(/38%/);
    expect(await dockButton(page).innerText()).toBe('正在下载');
    expect(await area.innerText()).toMatch(/400\.00MB\/1\.00GB[\s\S]*速度 2\.0 MB\/s[\s\S]*剩余 6 分钟[\s\S]*38%/);

    await area.getByRole('button', { name: '暂停' }).click();
    await advance(page, 10);
    await eventually(() => text(page)).toMatchObject({ button: '继续下载', title: '下载已暂停，点击继续' });
    expect(await onHost(page, (h) => h.models.delivery!.actions)).toEqual(['pause:delivery-82-1']);
    expect(await area.getByRole('button', { name: '继续' }).count()).toBe(1);

    // The tooltip shown under the pointer follows the state.
    await dockButton(page).hover();
    const tip = page.getByRole('tooltip');
    await tip.waitFor({ state: 'visible' });
    expect(await tip.innerText()).toBe('下载已暂停，点击继续');
    await onHost(page, (h) => h.models.delivery!.fail('delivery-82-1', { code: 5101, name: 'DELIVERY_ARDENT_HERO_INSTALL_FAILED', message: '磁盘空间不足', retryable: true }));
    await advance(page, 10);
    await eventually(() => text(page)).toMatchObject({ button: '重新下载', title: '磁盘空间不足' });
    expect(await tip.isVisible()).toBe(true);
    expect(await tip.innerText()).toBe('磁盘空间不足');
    await page.context().close();
  });

  it('offers to resume when the game has a paused and a failed task', async () => {
    const task = (id: string, status: FakeTask['status']): FakeTask => ({ task_id: id, game_id: '82', task_type: 'download', status, progress_rate: 20, pipeline_stage: 'download', retry_count: 0 });
    const page = await signedIn(host([task('t-failed', 'failed'), task('t-paused', 'paused')]));
    await eventually(() => text(page)).toMatchObject({ button: '继续下载', title: '下载已暂停，点击继续' });
    await dockButton(page).click();
    await eventually(() => dockButton(page).innerText()).toBe('正在下载');
    expect(await onHost(page, (h) => h.models.delivery!.actions)).toEqual(['resume:t-paused']);
    await page.context().close();
  });
});

describe('launch', () => {
  it('asks for a server first, then sends the exact launch request and follows the game to running', async () => {
    const page = await signedIn({
      models: {
        catalog: { details: { '82': detail('installed') }, servers: { '82': SERVERS } },
        runtime: { afterLaunch: [{ game_id: '82', status: 'launching' }, { game_id: '82', status: 'running', pid: 4242 }] },
      },
    });
    await eventually(() => page.locator('.launcher-dock-server-text').innerText()).toBe('选择大区');
    await dockButton(page).click();
    const dialog = page.getByRole('dialog', { name: '服务器选择' });
    await dialog.waitFor();
    expect(await dialog.getByRole('tab').allInnerTexts()).toEqual(['电信', '网通']);
    await dialog.getByRole('button', { name: /电信一区/ }).click();
    await eventually(() => page.locator('.launcher-dock-server-text').innerText()).toBe('电信一区 · 勇者');
    expect(await dialog.count()).toBe(0);
    // With nothing to say, no tooltip shows under the pointer.
    await dockButton(page).hover();
    expect(await page.getByRole('tooltip').isVisible()).toBe(false);

    await dockButton(page).click();
    await eventually(() => dockButton(page).innerText()).toBe('启动中…');
    const [request] = await onHost(page, (h) => h.models.runtime!.launches);
    expect(request).toEqual({
      game_id: '82',
      server_id: 'srv-1',
      account_id: '100200300',
      launch_mode: 'legacy-client',
      legacy: {
        server_index: 0,
        server_guid: 'srv-1',
        server_name: '电信一区',
        server_type: 1,
        exec_ext: '',
        host: 'VornLogin',
        port: '0',
        param_format: 'HOST=%s PARAM1=%s SERVER=%s',
        token: expect.any(String),
        netbar: '0',
        source_type: 'VornLogin',
      },
      track_context: { entry_from: 'shell.launcher-dock', scene: 'shell.footer', stage_game_id: '82001', game_name: 'Ardenthero', server_id: 'srv-1', server_name: '电信一区' },
    });
    await advance(page, 300);
    await eventually(() => text(page)).toMatchObject({ button: '游戏中', title: '运行中 PID 4242' });
    await page.context().close();
  });

  const crashed = (retryable: boolean, heartbeat = '2026-12-16T09:00:00Z'): FakeRuntimeState => ({
    game_id: '82',
    status: 'crashed',
    last_heartbeat_at: heartbeat,
    error: { code: 2502, name: 'RUNTIME_UPDATE_FAILED', message: '补丁校验失败', retryable },
  });
  const asked = (page: Page) => page.evaluate(() => (window as unknown as { __confirmTitles: string[] }).__confirmTitles);

  it.each([
    // The same failure seen again asks nothing; a later failure (new heartbeat) asks again.
    ['a retryable failure asks once, however often it is seen', true, ['游戏更新失败', '游戏更新失败']],
    // A failure that cannot be retried asks nothing; the retryable one after it does.
    ['a failure that cannot be retried asks nothing', false, ['游戏更新失败']],
  ])('%s', async (_name, retryable, titles) => {
    const page = await signedIn({
      models: { catalog: { details: { '82': detail('installed') }, servers: { '82': SERVERS } }, runtime: { script: [crashed(retryable)] } },
    });
    const confirm = page.getByRole('dialog', { name: '游戏更新失败' });
    if (retryable) {
      await confirm.waitFor();
      expect(await confirm.innerText()).toContain('游戏客户端更新失败：补丁校验失败。可以重试更新，或取消后稍后再试。');
      await confirm.getByRole('button', { name: '取消' }).last().click();
    }
    await onHost(page, (h, state) => h.models.runtime!.push(state), crashed(retryable));
    await advance(page, 10);
    await onHost(page, (h, state) => h.models.runtime!.push(state), crashed(true, '2026-12-16T09:05:00Z'));
    await advance(page, 10);
    await eventually(() => asked(page)).toEqual(titles);
    await page.context().close();
  });
});

describe('update', () => {
  it('shows the check, then the update with its percent and the hot-update area', async () => {
    const page = await signedIn({ models: { catalog: { details: { '82': detail('installed') }, servers: { '82': SERVERS } }, runtime: {} } });
    await onHost(page, (h) => h.models.runtime!.push({ game_id: '82', status: 'checking_update' }));
    await advance(page, 10);
    await eventually(() => dockButton(page).innerText()).toBe('检查更新中…');
    await onHost(page, (h) =>
      h.models.runtime!.push({ game_id: '82', status: 'updating', update_progress_rate: 42, update_position: 3, update_total: 10, update_speed_bytes_per_sec: 1048576, update_remaining_seconds: 90 }),
    );
    await advance(page, 10);
    await eventually(() => text(page)).toMatchObject({ button: '更新中 42%', title: '检查更新中 42%' });
    const area = page.getByRole('region', { name: '游戏热更进度' });
    expect(await area.innerText()).toMatch(/文件 3\/10 · 速度 1\.0 MB\/s · 剩余 2 分钟[\s\S]*总进度 42%/);
    await page.context().close();
  });
});
