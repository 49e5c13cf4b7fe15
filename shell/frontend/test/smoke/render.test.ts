// Every route and dialog state of the built page, under the shell's policy
// with the fake host, looked at as a player sees it: readable text, controls
// that fit, nothing outside the window (see render-check.ts). One picture per
// state and size goes to the screenshot folder's "render" folder.
import { describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { fakeHostScript } from '../fake-host/bundle';
import { sourceConfigReply, type FakeHost, type FakeHostOptions } from '../fake-host/fake-host';
import type { FakeTask } from '../fake-host/delivery-model';
import { usableCandidate } from '../fake-host/install-model';
import { callsOf, emit, release } from './fake-page';
import { checkDialogKeys, checkRender } from './render-check';
import { serveBuiltPage } from './served';

const served = serveBuiltPage({ frame: true });

type WithFake = { __VORNW_FAKE_HOST__: FakeHost };

/** Runs `body` on the page's fake host (a promise it returns is not waited for). */
const onHost = (page: Page, body: (host: FakeHost, arg: never) => unknown, arg?: unknown) =>
  page.evaluate(
    ([source, a]) => {
      const host = (window as unknown as WithFake).__VORNW_FAKE_HOST__;
      void new Function('host', 'arg', `return (${source})(host, arg);`)(host, a);
    },
    [body.toString(), arg] as const,
  );

const dialog = (page: Page, name: string) => page.getByRole('dialog', { name, exact: true });
const dockButton = (page: Page) => page.locator('.launcher-dock-primary');
const eventually = <T,>(read: () => Promise<T>) => expect.poll(read, { timeout: 20_000, interval: 50 });

// A signed-in session as an earlier run stored it: the page resumes it and goes to /home.
const SESSION = {
  session: {
    session_id: 'sess-local-1',
    account: { account_id: 'acc-1', login_type: 'password', nickname: '勇者', last_login_at: '2026-01-01T00:00:00.000Z', migration_required: false },
    token_expired_at: '2026-01-02T00:00:00.000Z',
    realname_state: { status: 'not_required', retry_allowed: true },
    active_game_id: '82',
    legacy_auth: { account_id: 'acc-1', ticket: 'T-1', device_code: 'd', username: '勇者', netbar: '0' },
  },
  available_accounts: [],
  migration_notice: { required: false, source: 'password', title: '', message: '', action_url: '' },
  login_mode: 'password',
  auto_resume: true,
  persisted_at: '2026-01-01T00:00:00.000Z',
};

async function open(path: string, host: FakeHostOptions, session: unknown = null): Promise<{ context: BrowserContext; page: Page }> {
  const context = await served.browser.newContext();
  if (session) {
    await context.addInitScript((text) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('vornw-platform-next.auth.session.v1', text);
        sessionStorage.setItem('seeded', '1');
      }
    }, JSON.stringify(session));
  }
  const page = await context.newPage();
  await page.addInitScript({ content: await fakeHostScript(host) });
  await page.goto(served.server.origin + path);
  return { context, page };
}

const LONG_SERVER_NAME = '电信二十三区·星辰大海永恒纪元';
const SERVERS = [
  { server_id: 'srv-1', server_name: '电信一区', region_code: 'telecom', server_type: 1, server_guid: 'srv-1', exec_ext: '', recommended: false },
  { server_id: 'srv-12', server_name: '网通十二区', region_code: 'netcom', server_type: 2, recommended: true },
  { server_id: 'srv-23', server_name: LONG_SERVER_NAME, region_code: 'telecom', server_type: 1, recommended: false },
];
const detail = (installState: string) => ({
  game: { game_id: '82', name: 'Ardent 英雄', install_state: installState, manifest_version: '1.0.0', latest_version: '1.0.1', recommended: true },
  server_policy: { selection_required: true, allow_last_server_auto_pick: false },
  launch_policy: { launch_mode: 'legacy-client', runtime_channel: 'legacy-shell' },
});
const FOLDER = '/opt/VornGame/ArdentHero/';
const MIB = 1024 * 1024;
const task = (status: FakeTask['status'], extra: Partial<FakeTask> = {}): FakeTask => ({
  task_id: 'delivery-82-1',
  game_id: '82',
  task_type: 'download',
  status,
  progress_rate: 0,
  pipeline_stage: 'download',
  retry_count: 0,
  ...extra,
});

/** The home view of a resumed session with the dock's models; no first-open scan unless asked. */
function home(installState: string, extra: FakeHostOptions = {}, tasks: FakeTask[] = []): FakeHostOptions {
  return {
    install: { firstOpen: false, recorded: { install_path: FOLDER, available: true, persisted: false } },
    models: { catalog: { details: { '82': detail(installState) }, servers: { '82': SERVERS } }, delivery: { tasks }, runtime: {} },
    ...extra,
    replies: { source_config_get: sourceConfigReply({ exists: true, path: '/opt/vornw/source.cfg', source_type: 'VornLogin', custom_main_url: served.frame.url }), ...(extra.replies ?? {}) },
  };
}

async function atHome(host: FakeHostOptions) {
  const run = await open('/home', host, SESSION);
  await run.page.waitForURL(/\/home$/);
  await dockButton(run.page).waitFor();
  return run;
}

describe('every state is readable and fits the window', () => {
  it('the sign-in page in each form', async () => {
    const faults: string[] = [];
    const { context, page } = await open('/login', { sdkRejections: { password: '账号或密码错误' } });
    await page.getByPlaceholder('请输入账号').waitFor();
    faults.push(...(await checkRender(page, 'login-password')));
    await page.getByPlaceholder('请输入账号').fill('alice');
    await page.getByPlaceholder('请输入密码').fill('secret-1');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByRole('alertdialog').waitFor();
    faults.push(...(await checkRender(page, 'login-refused')));
    faults.push(...(await checkDialogKeys(page, '账号登录失败', { opener: 'a control' })));
    await page.goto(served.server.origin + '/login/phone');
    await page.getByPlaceholder('请输入手机号').fill('13812345678');
    faults.push(...(await checkRender(page, 'login-phone')));
    await page.getByRole('button', { name: '发送验证码' }).click();
    await dialog(page, '验证码已发送').waitFor();
    faults.push(...(await checkDialogKeys(page, '验证码已发送')));
    await page.getByText(/\d+s 后重发/).waitFor();
    faults.push(...(await checkRender(page, 'login-phone-resend')));
    await page.goto(served.server.origin + '/login/qr');
    await page.getByRole('button', { name: 'QQ 登录' }).waitFor();
    faults.push(...(await checkRender(page, 'login-qr')));
    await context.close();

    const partner = await open('/login', { replies: { source_config_get: sourceConfigReply({ exists: true, inner_source: 'pebble', login_type: '36', source_name: 'PEBBLE', source_type: 'Pebble', app_key: 'k-1' }) } });
    await partner.page.getByRole('heading', { name: 'Pebble 登录' }).waitFor();
    faults.push(...(await checkRender(partner.page, 'login-partner')));
    await partner.context.close();
    expect(faults).toEqual([]);
  }, 240_000);

  it('the home view with the dock in each stage', async () => {
    const faults: string[] = [];
    // Not installed, then one download through its stages to a failure.
    const { context, page } = await atHome(home('not_installed'));
    await eventually(() => dockButton(page).innerText()).toBe('下载游戏');
    // A chosen server widens the server box beside the progress area.
    await page.locator('.launcher-dock-server').click();
    await dialog(page, '服务器选择').getByRole('button', { name: /电信一区/ }).click();
    await eventually(() => page.locator('.launcher-dock-server-text').innerText()).toBe('电信一区 · 勇者');
    faults.push(...(await checkRender(page, 'dock-not-installed')));
    await dockButton(page).click();
    await eventually(() => page.evaluate(() => (window as unknown as WithFake).__VORNW_FAKE_HOST__.models.delivery!.created.length)).toBe(1);
    const stages: Array<[string, Partial<FakeTask>, RegExp]> = [
      ['dock-preparing', { status: 'preparing', progress_rate: 0 }, /准备|下载/],
      ['dock-downloading', { status: 'downloading', downloaded_bytes: 400 * MIB, total_bytes: 1024 * MIB, speed_bytes_per_sec: 2 * MIB, progress_rate: 37.5 }, /正在下载/],
      ['dock-paused', { status: 'paused' }, /继续下载/],
      ['dock-installing', { status: 'installing', pipeline_stage: 'install', progress_rate: 95, verified_file_count: 300, total_file_count: 1000 }, /解压|安装/],
    ];
    for (const [name, change, text] of stages) {
      await onHost(page, (h, [id, c]: [string, Partial<FakeTask>]) => h.models.delivery!.progress(id, c), ['delivery-82-1', change]);
      await eventually(() => dockButton(page).innerText()).toMatch(text);
      faults.push(...(await checkRender(page, name)));
    }
    await onHost(page, (h) => h.models.delivery!.fail('delivery-82-1', { code: 5101, name: 'DELIVERY_ARDENT_HERO_INSTALL_FAILED', message: '磁盘空间不足', retryable: true }));
    await eventually(() => dockButton(page).innerText()).toBe('重新下载');
    faults.push(...(await checkRender(page, 'dock-failed')));
    await context.close();

    // Installed: ready, the forced update before a start, the server choice, running.
    const ready = await atHome(home('installed'));
    await eventually(() => dockButton(ready.page).innerText()).toBe('开始游戏');
    faults.push(...(await checkRender(ready.page, 'dock-ready')));
    await ready.page.locator('.launcher-dock-server').click();
    await dialog(ready.page, '服务器选择').waitFor();
    faults.push(...(await checkRender(ready.page, 'dialog-servers')));
    faults.push(...(await checkDialogKeys(ready.page, '服务器选择', { opener: ready.page.locator('.launcher-dock-server') })));
    await ready.page.locator('.launcher-dock-server').click();
    await dialog(ready.page, '服务器选择').getByRole('button', { name: /电信一区/ }).click();
    await onHost(ready.page, (h) =>
      h.models.runtime!.push({ game_id: '82', status: 'updating', update_progress_rate: 42, update_position: 3, update_total: 10, update_speed_bytes_per_sec: 1048576, update_remaining_seconds: 90 }),
    );
    await eventually(() => dockButton(ready.page).innerText()).toBe('更新中 42%');
    faults.push(...(await checkRender(ready.page, 'dock-forced-update')));
    await onHost(ready.page, (h) => h.models.runtime!.push({ game_id: '82', status: 'running', pid: 4242 }));
    await eventually(() => dockButton(ready.page).innerText()).toBe('游戏中');
    faults.push(...(await checkRender(ready.page, 'dock-running')));
    // The companion package, the longest line of figures, beside a long
    // server name that gives way to it (its whole text the tooltip).
    await ready.page.locator('.launcher-dock-server').click();
    await dialog(ready.page, '服务器选择').getByRole('button', { name: new RegExp(LONG_SERVER_NAME) }).click();
    await eventually(() => ready.page.locator('.launcher-dock-server-text').getAttribute('title')).toBe(`${LONG_SERVER_NAME} · --`);
    await onHost(ready.page, (h) =>
      h.models.runtime!.push({
        game_id: '82',
        status: 'idle',
        tandem_state: 1,
        tandem_progress_rate: 30,
        tandem_progress_position: 3 * 1048576,
        tandem_progress_total: 10 * 1048576,
        tandem_speed_bytes_per_sec: 524288,
        tandem_remaining_seconds: 3720,
      }),
    );
    await eventually(() => dockButton(ready.page).innerText()).toBe('伴生下载中...');
    faults.push(...(await checkRender(ready.page, 'dock-companion')));
    // The account fly-out and the close question.
    await ready.page.getByRole('navigation', { name: '快捷入口' }).getByRole('button', { name: '账号' }).click();
    await ready.page.getByRole('menuitem', { name: '账号中心' }).waitFor();
    faults.push(...(await checkRender(ready.page, 'home-account-menu')));
    await ready.page.getByRole('navigation', { name: '快捷入口' }).getByRole('button', { name: '账号' }).click();
    await ready.page.locator('.launcher-chrome-button[aria-label="关闭"]').click();
    await ready.page.getByRole('dialog').waitFor();
    faults.push(...(await checkRender(ready.page, 'dialog-close')));
    faults.push(...(await checkDialogKeys(ready.page, '关闭沃恩拉力网', { opener: ready.page.locator('.launcher-chrome-button[aria-label="关闭"]') })));
    await ready.context.close();

    // The update check after sign-in for a recorded folder, held on its way.
    const recorded = { firstOpen: false, recorded: { install_path: FOLDER, available: true, persisted: true } };
    const checking = await atHome(home('installed', { install: recorded, hold: ['runtime_prepare_update'] }));
    await eventually(() => dockButton(checking.page).innerText()).toBe('检查更新中…');
    faults.push(...(await checkRender(checking.page, 'dock-post-login-check')));
    await checking.context.close();
    // The game's detail on its way.
    const syncing = await atHome(home('installed', { hold: ['catalog_games_detail'] }));
    await syncing.page.locator('.launcher-dock-status', { hasText: '同步游戏信息…' }).waitFor();
    faults.push(...(await checkRender(syncing.page, 'dock-syncing')));
    await syncing.context.close();
    expect(faults).toEqual([]);
  }, 240_000);

  it('every dialog of the home-ready tasks', async () => {
    const faults: string[] = [];
    const candidates = [
      usableCandidate('/games/A/ArdentHero', { source: '历史配置文件', client_signature_date: '2024-03-01' }),
      usableCandidate('/games/B/ArdentHero', { client_signature_date: '2023-11-20' }),
      usableCandidate('/games/C/ArdentHero', { has_launcher_exe: false, available: false, signature_valid: false }),
      usableCandidate('/nowhere/ArdentHero', { has_client_exe: false, has_launcher_exe: false, has_server_list_ini: false, signature_valid: false, available: false }),
    ];
    // First open: scanning (the scan held), then the candidates.
    const found = await atHome(home('installed', { install: { firstOpen: true, candidates }, hold: ['legacy_install_scan'] }));
    await dialog(found.page, '正在扫描历史客户端').waitFor();
    faults.push(...(await checkRender(found.page, 'discovery-scanning')));
    // Escape here would put the scan out of sight for good: the nothing-found state below answers it.
    faults.push(...(await checkDialogKeys(found.page, '正在扫描历史客户端', { tabOnly: true })));
    // Released once the page's scan is waiting: a release before the call
    // comes would only stop holding it.
    await eventually(async () => (await callsOf(found.page, 'legacy_install_scan')).length).toBe(1);
    expect(await release(found.page, 'legacy_install_scan')).toBe(1);
    const offer = dialog(found.page, '检测到本地客户端');
    await offer.waitFor();
    // The usable folders, the broken one folded under one line, the empty probe not at all.
    expect(await offer.getByRole('listbox', { name: '本地客户端目录' }).getByRole('option').allInnerTexts()).toEqual([
      expect.stringMatching(/^\/games\/A\/ArdentHero\s*推荐/),
      expect.stringMatching(/^\/games\/B\/ArdentHero/),
    ]);
    expect(await offer.locator('summary').allInnerTexts()).toEqual(['另有 1 个目录不可用']);
    expect(await offer.getByText('/nowhere/ArdentHero').count()).toBe(0);
    faults.push(...(await checkRender(found.page, 'discovery-found')));
    // The confirmations over it: Escape declines each and gives the focus back to "重新下载".
    const again = dialog(found.page, '检测到本地客户端').locator('button.vw-button', { hasText: '重新下载' });
    await again.click();
    await dialog(found.page, '重新下载确认').waitFor();
    faults.push(...(await checkRender(found.page, 'redownload-confirm')));
    faults.push(...(await checkDialogKeys(found.page, '重新下载确认', { opener: again })));
    await again.click();
    await dialog(found.page, '重新下载确认').getByRole('button', { name: '确认重新下载' }).click();
    await dialog(found.page, '再次确认').waitFor();
    faults.push(...(await checkRender(found.page, 'redownload-confirm-again')));
    faults.push(...(await checkDialogKeys(found.page, '再次确认', { opener: again })));
    expect(await callsOf(found.page, 'legacy_clear_and_redownload')).toEqual([]);
    faults.push(...(await checkDialogKeys(found.page, '检测到本地客户端')));
    await found.context.close();

    const nothing = await atHome(home('installed', { install: { firstOpen: true, candidates: [] } }));
    await dialog(nothing.page, '未发现历史客户端').waitFor({ timeout: 20_000 });
    faults.push(...(await checkRender(nothing.page, 'discovery-nothing-found')));
    // Opened by the page itself, from no control: closed, it gives the focus to the dock's main button.
    faults.push(...(await checkDialogKeys(nothing.page, '未发现历史客户端', { opener: nothing.page.locator('button.launcher-dock-primary') })));
    await nothing.context.close();

    // The dock's settings, the unfinished download and the way back to the older client.
    const paused = task('paused', { task_id: 'delivery-recovered-82-1', downloaded_bytes: 46 * MIB, total_bytes: 99 * MIB, progress_rate: 46 });
    const settings = await atHome(home('not_installed', { legacy: { openOrRestore: { status: 'restore_started' } } }, [paused]));
    await dialog(settings.page, '发现未完成的游戏下载').waitFor();
    faults.push(...(await checkRender(settings.page, 'recovered-download')));
    faults.push(...(await checkDialogKeys(settings.page, '发现未完成的游戏下载')));
    const settingsButton = settings.page.getByRole('button', { name: '设置', exact: true });
    await settingsButton.click();
    await dialog(settings.page, 'Ardent 英雄设置').getByText(FOLDER).waitFor();
    // Opened while it reads the folder (its actions off), it holds the focus
    // on its close mark; once the folder is read, on its first action.
    const firstAction = dialog(settings.page, 'Ardent 英雄设置').locator('button.vw-button', { hasText: '使用当前目录' });
    await eventually(() => firstAction.evaluate((el) => el === document.activeElement)).toBe(true);
    faults.push(...(await checkRender(settings.page, 'install-settings')));
    faults.push(...(await checkDialogKeys(settings.page, 'Ardent 英雄设置', { opener: settingsButton })));
    const back = settings.page.getByRole('button', { name: '返回旧版' });
    await back.click();
    const restore = dialog(settings.page, '返回旧版');
    await restore.getByText('旧版拉力网恢复正在进行中，请稍候。').waitFor();
    void emit(settings.page, 'vornw:legacy-launcher-restore', { status: 'downloading', message: '正在下载旧版拉力网', progress_rate: 47, downloaded_bytes: 46 * MIB, total_bytes: 99 * MIB });
    await restore.getByText('46 MB / 99 MB').waitFor();
    faults.push(...(await checkRender(settings.page, 'return-to-legacy-progress')));
    faults.push(...(await checkDialogKeys(settings.page, '返回旧版', { closes: false })));
    void emit(settings.page, 'vornw:legacy-launcher-restore', { status: 'failed', message: '旧版拉力网安装失败', progress_rate: 0 });
    await restore.getByText('恢复失败').waitFor();
    faults.push(...(await checkRender(settings.page, 'return-to-legacy-failed')));
    faults.push(...(await checkDialogKeys(settings.page, '返回旧版', { opener: back })));
    await settings.context.close();
    expect(faults).toEqual([]);
  }, 240_000);

  it('the migration and real-name pages, the page not found and the error panel', async () => {
    const faults: string[] = [];
    const migration = await open('/login', {}, { ...SESSION, migration_notice: { required: true, source: 'qq', title: 'QQ账号需要迁移绑定', message: '请先迁移', action_url: '/migration/qq' } });
    await migration.page.waitForURL(/\/migration\/qq/);
    await migration.page.getByText('请先迁移').first().waitFor();
    // The framed layout draws its notices over the page as it opens: in each
    // size a notice of the page's own (clicked without scrolling), beside the
    // migration notice while that lasts.
    const notice = migration.page.locator('.vw-notice-stack .vw-toast', { hasText: 'Dry-Run 报告位于' });
    faults.push(
      ...(await checkRender(migration.page, 'migration', async () => {
        await migration.page.locator('button', { hasText: '查看 Dry-Run 指引' }).first().waitFor({ state: 'attached' });
        await migration.page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('查看 Dry-Run 指引'))!.click());
        await notice.first().waitFor();
      })),
    );
    await migration.context.close();

    const realname = await open('/login', {}, { ...SESSION, auto_resume: false });
    await realname.page.getByPlaceholder('请输入账号').waitFor();
    await realname.page.evaluate(() => {
      history.pushState(null, '', '/realname/999?returnTo=home');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await realname.page.getByRole('alert').waitFor();
    faults.push(...(await checkRender(realname.page, 'realname')));
    await realname.context.close();

    const missing = await open('/no/such/page', {});
    await missing.page.getByRole('heading', { name: '页面尚未接入' }).waitFor();
    faults.push(...(await checkRender(missing.page, 'not-found')));
    await missing.context.close();

    // A page whose code cannot be loaded: the error panel takes its place.
    const broken = await served.browser.newContext();
    await broken.route(/\/assets\/migration-[\w-]{8}\.js$/, (route) => route.abort());
    const page = await broken.newPage();
    await page.addInitScript({ content: await fakeHostScript({}) });
    await page.goto(served.server.origin + '/migration/qq');
    await page.getByRole('heading', { name: '前端壳层捕获到未处理异常' }).waitFor();
    faults.push(...(await checkRender(page, 'error-panel')));
    await broken.close();
    expect(faults).toEqual([]);
  }, 240_000);
});
