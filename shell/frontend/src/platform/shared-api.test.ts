import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost as install, removeFakeHost } from '../../test/fake-host/install';
import { initializeDeviceCode, getDeviceCode, normalizeDeviceCode, resetDeviceCodeForTests, DEVICE_CODE_KEY } from './device-code';
import { LEGACY_INSTALL_CONFIGURED_EVENT, SERVER_SELECTION_KEY, createSharedApi } from './shared-api';
import { memoryStorage } from './storage';
import { gamesQueryKey } from './catalog-cache';

afterEach(() => {
  removeFakeHost();
  localStorage.clear();
});

const named = (fake: ReturnType<typeof install>, name: string) => fake.calls.filter((c) => c.name === name);
const fileLog = (fake: ReturnType<typeof install>) =>
  named(fake, 'diagnostics_write_log').map((c) => c.args.request as { level: string; category: string; message: string; details?: Record<string, unknown> });

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('catalog reads', () => {
  it('two detail reads at once make one call; a third is cached until clearCatalogCache', async () => {
    const reply = deferred<unknown>();
    const fake = install({ handlers: { catalog_games_detail: () => reply.promise } });
    const api = createSharedApi({ storage: memoryStorage() });
    const first = api.catalog.getGameDetail({ game_id: '82' });
    const second = api.catalog.getGameDetail({ game_id: '82' });
    reply.resolve({ game_id: '82', name: 'Ardent' });
    await expect(Promise.all([first, second])).resolves.toEqual([{ game_id: '82', name: 'Ardent' }, { game_id: '82', name: 'Ardent' }]);
    await api.catalog.getGameDetail({ game_id: '82' });
    expect(named(fake, 'catalog_games_detail')).toHaveLength(1);
    api.catalog.clearCatalogCache();
    await api.catalog.getGameDetail({ game_id: '82' });
    expect(named(fake, 'catalog_games_detail')).toHaveLength(2);
  });

  it('drops a read that failed, so the next read asks again', async () => {
    let calls = 0;
    install({ handlers: { catalog_servers_list: () => (++calls === 1 ? Promise.reject('大区列表读取失败。') : []) } });
    const api = createSharedApi({ storage: memoryStorage(), now: () => 1234 });
    await expect(api.catalog.listServers({ game_id: '82' })).rejects.toBe('大区列表读取失败。');
    await expect(api.catalog.listServers({ game_id: '82' })).resolves.toEqual([]);
    expect(api.catalog.getServersSavedAt('82')).toBe(1234);
  });

  it('keys games lists by page, size, keyword and the recommended flag, in that order', () => {
    expect(gamesQueryKey({ page_size: 20, page: 1 })).toBe('{"page":1,"page_size":20,"keyword":"","recommended_only":false}');
  });
});

describe('server selection store', () => {
  it('removes unparsable text and stores the selection under its game', async () => {
    install({ replies: { catalog_servers_select: { game_id: '82', server_id: 's2', server_name: '电信一区' } } });
    const storage = memoryStorage();
    storage.set(SERVER_SELECTION_KEY, '{broken');
    const api = createSharedApi({ storage });
    const published: unknown[] = [];
    api.events.subscribe('catalog:server_selected', (payload) => published.push(payload));
    expect(api.catalog.getSelectedServer('82')).toBeUndefined();
    expect(storage.get(SERVER_SELECTION_KEY)).toBeNull();
    await api.catalog.selectServer({ game_id: '82', server_id: 's2' });
    expect(JSON.parse(storage.get(SERVER_SELECTION_KEY)!)).toEqual({ '82': { game_id: '82', server_id: 's2', server_name: '电信一区' } });
    expect(published).toHaveLength(1);
  });
});

describe('install folder', () => {
  it('setting the folder cancels the unfinished download tasks, clears the cache and tells the page', async () => {
    const tasks = [
      { task_id: 'd1', task_type: 'download', status: 'downloading' },
      { task_id: 'd2', task_type: 'download', status: 'paused' },
      { task_id: 'd3', task_type: 'download', status: 'completed' },
      { task_id: 'u1', task_type: 'update', status: 'queued' },
    ];
    const fake = install({
      handlers: {
        delivery_task_list: () => tasks,
        delivery_task_cancel: (args) => {
          if ((args.request as { task_id: string }).task_id === 'd2') throw '任务不存在。';
          return { ok: true };
        },
        catalog_games_detail: () => ({ game_id: '82' }),
      },
    });
    const api = createSharedApi({ storage: memoryStorage() });
    await api.catalog.getGameDetail({ game_id: '82' });
    const heard: unknown[] = [];
    window.addEventListener(LEGACY_INSTALL_CONFIGURED_EVENT, (e) => heard.push((e as CustomEvent).detail), { once: true });
    await api.catalog.setLegacyInstall({ game_id: '82', install_path: 'D:/Ardent' });
    expect(named(fake, 'delivery_task_cancel').map((c) => c.args)).toEqual([{ request: { task_id: 'd1' } }, { request: { task_id: 'd2' } }]);
    expect(heard).toEqual([{ game_id: '82', install_path: 'D:/Ardent' }]);
    await api.catalog.getGameDetail({ game_id: '82' });
    expect(named(fake, 'catalog_games_detail')).toHaveLength(2);
  });

  it('normalises scan answers under either spelling', async () => {
    install({
      replies: {
        legacy_install_scan: {
          gameId: '82',
          selectedInstallPath: '  ',
          candidates: [{ path: 'D:/A', hasClientExe: true, available: true, signatureSubject: 'Vorn' }, {}],
        },
      },
    });
    const api = createSharedApi({ storage: memoryStorage() });
    await expect(api.catalog.scanLegacyInstall('82')).resolves.toEqual({
      game_id: '82',
      candidates: [
        { path: 'D:/A', source: '', has_client_exe: true, has_launcher_exe: false, has_server_list_ini: false, signature_valid: false, signature_publisher_matched: false, available: true, signature_subject: 'Vorn' },
        { path: '', source: '', has_client_exe: false, has_launcher_exe: false, has_server_list_ini: false, signature_valid: false, signature_publisher_matched: false, available: false },
      ],
    });
    await expect(api.catalog.resolveLegacyInstallPath('82')).resolves.toBe('D:/A');
  });

  it.each([
    ['the default folder of a download is not the client', { install_path: '/srv/ArdentHero', available: false, persisted: false }, 'D:/A'],
    ['a recorded folder is the client, usable or not', { install_path: '/srv/ArdentHero', available: false, persisted: true }, '/srv/ArdentHero'],
    ['a found client is the client', { install_path: '/srv/ArdentHero', available: true, persisted: false }, '/srv/ArdentHero'],
  ])('resolving the install folder: %s', async (_name, get, folder) => {
    install({ replies: { legacy_install_get: { game_id: '82', ...get }, legacy_install_scan: { game_id: '82', selected_install_path: 'D:/A', candidates: [] } } });
    const api = createSharedApi({ storage: memoryStorage() });
    await expect(api.catalog.resolveLegacyInstallPath('82')).resolves.toBe(folder);
  });
});

describe('download pause before quitting', () => {
  it('pauses the running tasks, logs the refused one, and waits 1.2 s', async () => {
    const fake = install({
      handlers: {
        delivery_task_list: () => [
          { task_id: 't1', status: 'downloading' },
          { task_id: 't2', status: 'installing' },
          { task_id: 't3', status: 'paused' },
        ],
        delivery_task_pause: (args) => {
          if ((args.request as { task_id: string }).task_id === 't2') throw '安装中的任务不能暂停。';
          return { ok: true };
        },
      },
    });
    const waits: number[] = [];
    const api = createSharedApi({ storage: memoryStorage(), sleep: async (ms) => void waits.push(ms) });
    await api.pauseDownloadsBeforeQuit();
    expect(named(fake, 'delivery_task_list')[0].args).toEqual({ request: { statuses: ['queued', 'preparing', 'downloading', 'installing'] } });
    expect(named(fake, 'delivery_task_pause').map((c) => c.args)).toEqual([{ request: { task_id: 't1' } }, { request: { task_id: 't2' } }]);
    expect(waits).toEqual([1200]);
    await vi.waitFor(() => expect(fileLog(fake).filter((e) => e.category === 'delivery.lifecycle')).toHaveLength(2));
    expect(fileLog(fake).filter((e) => e.category === 'delivery.lifecycle')).toEqual([
      { level: 'info', category: 'delivery.lifecycle', message: '退出客户端前暂停进行中的下载任务。', details: { task_ids: ['t1', 't2'], statuses: ['downloading', 'installing'] } },
      { level: 'warning', category: 'delivery.lifecycle', message: '部分下载任务退出前暂停失败。', details: { failed_count: 1, errors: ['安装中的任务不能暂停。'] } },
    ]);
  });
});

describe('shared API outside the host', () => {
  it('refuses to start', () => {
    expect(() => createSharedApi()).toThrow(/desktop host/);
  });
});

describe('device code', () => {
  it.each([
    ['{01234567-89AB-CDEF-0123-456789ABCDEF}', '0123456789abcdef0123456789abcdef'],
    ['  vornw-0123456789abcdef0123456789abcdef ', '0123456789abcdef0123456789abcdef'],
    ['VORNW-{0123456789ABCDEF0123456789ABCDEF}', '0123456789abcdef0123456789abcdef'],
    ['0123456789abcdef0123456789abcde', null],
    ['0123456789abcdef0123456789abcdeff', null],
    ['0123456789abcdef0123456789abcdeg', null],
    ['prefix-0123456789abcdef0123456789abcdef', null],
  ])('%s normalises to %s', (text, code) => {
    expect(normalizeDeviceCode(text)).toBe(code);
  });

  it('sends the stored code as the candidate and keeps the shell answer', async () => {
    const storage = memoryStorage();
    storage.set(DEVICE_CODE_KEY, 'stored');
    resetDeviceCodeForTests(storage);
    const fake = install({ replies: { device_id_get: '{ABCDEFABCDEFABCDEFABCDEFABCDEFAB}' } });
    await expect(getDeviceCode()).rejects.toThrow('设备号尚未初始化');
    await expect(initializeDeviceCode()).resolves.toBe('abcdefabcdefabcdefabcdefabcdefab');
    expect(named(fake, 'device_id_get')[0].args).toEqual({ candidate: 'stored' });
    expect(storage.get(DEVICE_CODE_KEY)).toBe('abcdefabcdefabcdefabcdefabcdefab');
    await expect(getDeviceCode()).resolves.toBe('abcdefabcdefabcdefabcdefabcdefab');
  });

  it('stops start-up on a shell answer of 31 digits', async () => {
    resetDeviceCodeForTests(memoryStorage());
    install({ replies: { device_id_get: 'abcdefabcdefabcdefabcdefabcdefa' } });
    await expect(initializeDeviceCode()).rejects.toThrow('主程序返回了无效设备号');
  });

  it('outside the host keeps a valid stored code, else makes one', async () => {
    const storage = memoryStorage();
    storage.set(DEVICE_CODE_KEY, 'VORNW-ABCDEFABCDEFABCDEFABCDEFABCDEFAB');
    resetDeviceCodeForTests(storage);
    await expect(getDeviceCode()).resolves.toBe('abcdefabcdefabcdefabcdefabcdefab');
    resetDeviceCodeForTests(memoryStorage());
    await expect(getDeviceCode()).resolves.toMatch(/^[0-9a-f]{32}$/);
  });
});

describe('host relay and bus', () => {
  it('records a tracked event locally before sending it', async () => {
    const fake = install();
    const api = createSharedApi({ storage: memoryStorage() });
    await api.telemetry.track({ event: 'platform_start', result: 'success', properties: { launch_source: 'desktop' } });
    expect(api.diagnostics.listTelemetryEvents()[0]).toMatchObject({
      name: 'platform_start',
      category: 'telemetry',
      properties: { result: 'success', launch_source: 'desktop' },
    });
    expect(named(fake, 'telemetry_track')).toHaveLength(1);
  });
});
