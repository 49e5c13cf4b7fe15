import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost as install, removeFakeHost } from '../../test/fake-host/install';
import { OPERATIONS, REFUSED_OPERATIONS, createCommandBridge } from './command-bridge';

afterEach(removeFakeHost);

const logs = (fake: ReturnType<typeof install>) =>
  fake.calls.filter((c) => c.name === 'diagnostics_write_log').map((c) => c.args.request as Record<string, any>);
// The calls other than the file log's own (which always go through the chain).
const shellCalls = (fake: ReturnType<typeof install>) =>
  fake.calls.filter((c) => c.name !== 'diagnostics_write_log' || (c.args.request as { category?: string }).category !== 'command.invoke');

const game = { game_id: '82' };

// Every operation the shell implements: its argument, then the command and the arguments it gets.
const ALLOWED: Array<[string, unknown, string, Record<string, unknown>]> = [
  ['catalog.games.list', { page: 1, page_size: 20 }, 'catalog_games_list', { request: { page: 1, page_size: 20 } }],
  ['catalog.games.detail', game, 'catalog_games_detail', { request: game }],
  ['catalog.servers.list', game, 'catalog_servers_list', { request: game }],
  ['catalog.servers.select', { game_id: '82', server_id: 's7' }, 'catalog_servers_select', { request: { game_id: '82', server_id: 's7' } }],
  ['legacy.install.scan', { game_id: '82', deep_scan: true }, 'legacy_install_scan', { deepScan: true }],
  ['legacy.install.scan', { game_id: '82', deep_scan: 'true' }, 'legacy_install_scan', { deepScan: false }],
  ['legacy.install.scan', { game_id: '82', deep_scan: 1 }, 'legacy_install_scan', { deepScan: false }],
  ['legacy.install.get', undefined, 'legacy_install_get', {}],
  ['legacy.install.set', { game_id: '82', install_path: 'D:/Ardent' }, 'legacy_install_set', { request: { game_id: '82', install_path: 'D:/Ardent' } }],
  ['legacy.clear_and_redownload', undefined, 'legacy_clear_and_redownload', { request: {} }],
  ['legacy.clear_and_redownload', { install_path: 'D:/A' }, 'legacy_clear_and_redownload', { request: { install_path: 'D:/A' } }],
  ['legacy.pick_install_directory', undefined, 'legacy_pick_install_directory', {}],
  ['legacy.launcher.open_or_restore', undefined, 'legacy_launcher_open_or_restore', {}],
  ['platform.local.legacy_scan_state', undefined, 'platform_local_legacy_scan_state', {}],
  ['platform.local.mark_legacy_scan_done', undefined, 'platform_local_mark_legacy_scan_done', {}],
  ['delivery.task.create', { game_id: '83', task_type: 'download', idempotency_key: 'k1' }, 'delivery_task_create', { request: { game_id: '83', task_type: 'download', idempotency_key: 'k1' } }],
  ['delivery.task.list', undefined, 'delivery_task_list', { request: {} }],
  ['delivery.task.list', { statuses: ['queued'] }, 'delivery_task_list', { request: { statuses: ['queued'] } }],
  ['delivery.task.pause', { task_id: 't1' }, 'delivery_task_pause', { request: { task_id: 't1' } }],
  ['delivery.task.resume', { task_id: 't1' }, 'delivery_task_resume', { request: { task_id: 't1' } }],
  ['delivery.task.cancel', { task_id: 't1' }, 'delivery_task_cancel', { request: { task_id: 't1' } }],
  ['delivery.task.retry', { task_id: 't1' }, 'delivery_task_retry', { request: { task_id: 't1' } }],
  ['runtime.launch', { game_id: '82', account_id: 'a1' }, 'runtime_launch_game', { request: { game_id: '82', account_id: 'a1' } }],
  ['runtime.prepare_update', game, 'runtime_prepare_update', { request: game }],
  ['runtime.process.get', game, 'runtime_process_get', { request: game }],
  ['diagnostics.write_log', { category: 'c', message: 'm' }, 'diagnostics_write_log', { request: { category: 'c', message: 'm' } }],
  ['diagnostics.log_file_info', undefined, 'diagnostics_log_file_info', {}],
  ['telemetry.init', { app_id: '82', channel: 'c', client_version: '0.1.0' }, 'telemetry_init', { request: { app_id: '82', channel: 'c', client_version: '0.1.0' } }],
  ['telemetry.login', { account_id: 'a1' }, 'telemetry_login', { request: { account_id: 'a1' } }],
  ['telemetry.track', { event: 'e' }, 'telemetry_track', { request: { event: 'e' } }],
  ['telemetry.account_properties.set', { properties: {} }, 'telemetry_set_account_properties', { request: { properties: {} } }],
  ['telemetry.super_properties.set', { properties: {} }, 'telemetry_set_super_properties', { request: { properties: {} } }],
  ['telemetry.flush', { reason: 'r' }, 'telemetry_flush', { request: { reason: 'r' } }],
];

// Refused before the shell: names it does not implement, game-bound operations for another game.
const REFUSED: Array<[string, unknown]> = [
  ...REFUSED_OPERATIONS.map((name) => [name, {}] as [string, unknown]),
  ['runtime.launch', { game_id: '83', account_id: 'a1' }],
  ['runtime.launch', { game_id: 82, account_id: 'a1' }],
  ['catalog.games.detail', {}],
  ['catalog.games.detail', undefined],
  ['legacy.install.scan', { game_id: ' 82', deep_scan: true }],
  ['runtime.process.get', { game_id: '082' }],
  ['toString', {}],
  ['constructor', {}],
];

// The table's names and arguments as plain values, past the types' checks.
const bridgeInvoke = (operation: string, argument: unknown) =>
  (createCommandBridge().invoke as (operation: string, argument?: unknown) => Promise<unknown>)(operation, argument);

describe('command bridge', () => {
  it('maps 29 operations and refuses 22 names', () => {
    expect(Object.keys(OPERATIONS)).toHaveLength(29);
    expect(new Set(REFUSED_OPERATIONS).size).toBe(22);
    expect(new Set(ALLOWED.map(([name]) => name))).toEqual(new Set(Object.keys(OPERATIONS)));
  });

  it.each(ALLOWED)('%s %j reaches %s', async (operation, argument, command, args) => {
    const fake = install();
    await bridgeInvoke(operation, argument);
    expect(shellCalls(fake)).toEqual([{ name: command, args, windowLabel: 'main' }]);
    expect(fake.violations).toEqual([]);
  });

  it.each(REFUSED)('%s %j is refused and logged', async (operation, argument) => {
    const fake = install();
    const error = await bridgeInvoke(operation, argument).catch((e: Error) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toContain(operation);
    expect((error as Error).message).toMatch(/Mock/);
    expect(shellCalls(fake)).toEqual([]);
    await vi.waitFor(() => expect(logs(fake)).toHaveLength(1));
    expect(logs(fake)[0]).toMatchObject({
      level: 'error',
      category: 'command.invoke',
      message: '宿主命令未接入。',
      details: { command: operation, error: (error as Error).message },
    });
    expect(typeof logs(fake)[0].details.elapsed_ms).toBe('number');
  });

  it('passes the shell rejection on unchanged and logs it with the elapsed time', async () => {
    vi.useFakeTimers({ toFake: ['performance', 'Date', 'setTimeout'] });
    try {
      const fake = install({
        handlers: {
          delivery_task_pause: () =>
            new Promise((_, reject) => setTimeout(() => reject('Delivery 状态锁已损坏。'), 40)),
        },
      });
      const pending = createCommandBridge().invoke('delivery.task.pause', { task_id: 't1' });
      const outcome = pending.catch((e) => e);
      await vi.advanceTimersByTimeAsync(40);
      expect(await outcome).toBe('Delivery 状态锁已损坏。');
      await vi.waitFor(() => expect(logs(fake)).toHaveLength(1));
      expect(logs(fake)[0]).toEqual({
        level: 'error',
        category: 'command.invoke',
        message: '宿主命令调用失败。',
        details: { command: 'delivery_task_pause', elapsed_ms: 40, error: 'Delivery 状态锁已损坏。' },
      });
    } finally {
      vi.useRealTimers();
    }
  });
});
