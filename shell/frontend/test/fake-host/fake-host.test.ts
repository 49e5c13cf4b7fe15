// The fake host is the peer of every page test, so its checks are tested
// against the shell's own texts and the shared command table.
import { describe, expect, it } from 'vitest';
import table from '../../src/host/command-table.json';
import { createFakeHost, describeValue } from './fake-host';

const commands = table.commands as Record<string, { mode: string; args: Record<string, unknown> }>;

describe('command table', () => {
  it('holds the shell command set with its modes', () => {
    const names = Object.keys(commands);
    expect(new Set(names).size).toBe(names.length);
    expect(names).toHaveLength(47);
    const byMode = (m: string) => names.filter((n) => commands[n].mode === m).sort();
    expect(byMode('async')).toEqual(
      ['assist_open_window', 'game_update_check', 'legacy_sdk_call', 'login_background_resolve', 'runtime_launch_game', 'sns_login_open_window'].sort(),
    );
    expect(byMode('async-blocking')).toEqual(['legacy_install_get', 'legacy_install_scan', 'legacy_install_set', 'legacy_pick_install_directory']);
    for (const name of names) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  it('grants the main window everything but the child-window relays', () => {
    const main = table.access.main.commands;
    expect(Object.keys(commands).filter((n) => !main.includes(n)).sort()).toEqual(['assist_register_pipe', 'sns_login_msg', 'sns_login_pipe']);
    for (const access of Object.values(table.access)) {
      for (const name of access.commands) expect(commands).toHaveProperty([name]);
      for (const op of access.windowOperations) expect(table.windowOperations).toHaveProperty([op]);
    }
  });
});

describe('describeValue', () => {
  it.each([
    [null, 'null'],
    [true, 'boolean `true`'],
    [82, 'integer `82`'],
    [-3, 'integer `-3`'],
    [1.5, 'floating point `1.5`'],
    ['a"b\\c\n', 'string "a\\"b\\\\c\\n"'],
    [[1], 'sequence'],
    [{}, 'map'],
  ])('names %j as the shell does', (value, text) => {
    expect(describeValue(value)).toBe(text);
  });
});

describe('invoke checks', () => {
  it.each([
    ['a name in the wrong case', 'main', 'Delivery_task_list', {}, 'Command Delivery_task_list not found'],
    ['a child window invoking a main-window command', 'sns-login-qq', 'delivery_task_list', {}, 'Command delivery_task_list not allowed by ACL'],
    ['the main window invoking a relay', 'main', 'assist_register_pipe', { account: 'a', password: 'b' }, 'Command assist_register_pipe not allowed by ACL'],
    ['an operation the main window lacks', 'main', 'window|inner_size', {}, 'Command window|inner_size not allowed by ACL'],
    ['a missing required key', 'main', 'legacy_clear_and_redownload', {}, 'invalid args `request` for command `legacy_clear_and_redownload`: command legacy_clear_and_redownload missing required key request'],
    ['a key dropped by JSON', 'main', 'apply_main_window_profile', { profile: undefined }, 'invalid args `profile` for command `apply_main_window_profile`: command apply_main_window_profile missing required key profile'],
    ['a text in place of a record', 'main', 'runtime_process_get', { request: '82' }, 'invalid args `request` for command `runtime_process_get`: invalid type: string "82", expected struct GetProcessStateRequest'],
    ['null for a required record', 'main', 'delivery_task_create', { request: null }, 'invalid args `request` for command `delivery_task_create`: invalid type: null, expected struct DeliveryTaskCreateRequest'],
    ['a text for a boolean', 'main', 'legacy_install_scan', { deepScan: 'true' }, 'invalid args `deepScan` for command `legacy_install_scan`: invalid type: string "true", expected a boolean'],
    ['a number for a text', 'main', 'login_background_resolve', { configUrl: 5 }, 'invalid args `configUrl` for command `login_background_resolve`: invalid type: integer `5`, expected a string'],
    ['a text for a size', 'main', 'window|set_size', { width: '900', height: 500 }, 'invalid args `width` for command `window|set_size`: expected a number'],
    ['a missing second number', 'main', 'window|set_size', { width: 900 }, 'invalid args `height` for command `window|set_size`: expected a number'],
    ['a missing flag', 'main', 'window|set_always_on_top', {}, 'invalid args `value` for command `window|set_always_on_top`: expected a boolean'],
    ['a window that is not open', 'main', 'window|set_size', { label: 'nowhere', width: 'x' }, 'window nowhere not found'],
    ['an unknown name from a window no capability covers', 'devtools', 'no_such_command', {}, 'Command no_such_command not allowed by ACL'],
    ['a bytes payload where a JSON argument is read', 'main', 'telemetry_flush', new Uint8Array([1, 2]), 'invalid args `request` for command `telemetry_flush`: command telemetry_flush expected a value for key request but the IPC call used a bytes payload'],
    ['the games list in array form', 'main', 'catalog_games_list', { request: [1, 20] }, 'invalid args `request` for command `catalog_games_list`: invalid type: sequence, expected struct ListGamesRequest'],
  ])('refuses %s', async (_, windowLabel, name, args, text) => {
    const fake = createFakeHost({ windowLabel });
    await expect(fake.host.invoke(name, args)).rejects.toBe(text);
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['an optional record left out', 'delivery_task_list', {}],
    ['an optional record as null', 'telemetry_flush', { request: null }],
    ['an optional boolean as null', 'legacy_install_scan', { deepScan: null }],
    ['a record in array form', 'runtime_process_get', { request: ['82'] }],
    ['any payload where it is ignored', 'platform_mark_embed_interactive', { state: 1 }],
    ['a bytes payload to a command without arguments', 'platform_local_legacy_scan_state', new Uint8Array([1])],
  ])('accepts %s', async (_, name, args) => {
    const fake = createFakeHost();
    await expect(fake.host.invoke(name, args)).resolves.toBeNull();
    expect(fake.violations).toEqual([]);
  });

  it('records faults that a real host would hide', async () => {
    const fake = createFakeHost();
    await fake.host.invoke('legacy_install_scan', { deep_scan: true });
    await fake.host.invoke('device_id_get', { candidate: () => 'x' });
    await fake.host.invoke('window|set_size', { width: Number.NaN, height: 500 }).catch(() => undefined);
    expect(fake.violations).toEqual([
      'legacy_install_scan: unexpected argument key `deep_scan`',
      'device_id_get: args.candidate is a function, not a JSON value',
      'window|set_size: args.width is NaN, which JSON turns into null',
    ]);
  });

  it('answers through handlers as JSON, and rejects with their text', async () => {
    const fake = createFakeHost();
    const reply = { when: new Date(0), gone: undefined };
    fake.handle('sdk_pebble_status', () => reply);
    fake.handle('tray_quit_application', () => {
      throw new Error('退出失败');
    });
    await expect(fake.host.invoke('sdk_pebble_status')).resolves.toEqual({ when: '1970-01-01T00:00:00.000Z' });
    await expect(fake.host.invoke('tray_quit_application')).rejects.toBe('退出失败');
    expect(() => fake.handle('no_such_command', () => null)).toThrow();
  });
});

describe('window operations', () => {
  it('lists the open windows and keeps the main window open on a close request', async () => {
    const fake = createFakeHost({ otherWindows: ['sns-login-qq'] });
    const heard: unknown[] = [];
    await fake.host.listen('vornw://close-requested', (e) => heard.push(e.payload));
    await expect(fake.host.invoke('window|list')).resolves.toEqual(['main', 'sns-login-qq']);
    await fake.host.invoke('window|close', {});
    await fake.host.invoke('window|close', { label: 'sns-login-qq' });
    await fake.emit('sync', null);
    expect(heard).toEqual([{ label: 'main' }]);
    expect(fake.windows.main.closed).toBe(false);
    expect(fake.windows['sns-login-qq'].closed).toBe(true);
    await expect(fake.host.invoke('window|list')).resolves.toEqual(['main']);
    await expect(fake.host.invoke('window|show', { label: 'sns-login-qq' })).rejects.toBe('window sns-login-qq not found');
  });
});

describe('events', () => {
  it.each(['bad name!', '', 'sns.login'])('refuses to listen to the invalid event name %j', async (name) => {
    const fake = createFakeHost();
    await expect(fake.host.listen(name, () => undefined)).rejects.toBe(`invalid event name: ${name}`);
    expect(fake.listenerCount(name)).toBe(0);
  });


  it('delivers copies in emission order and lets listen fail on demand', async () => {
    const fake = createFakeHost();
    fake.failNextListen(1, 'not ready');
    const seen: unknown[] = [];
    await expect(fake.host.listen('sns-login-pipe', () => undefined)).rejects.toBe('not ready');
    const id = await fake.host.listen('sns-login-pipe', (e) => seen.push(e.payload));
    const payload = { token: 'a' };
    const first = fake.emit('sns-login-pipe', payload);
    payload.token = 'changed';
    await Promise.all([first, fake.emit('sns-login-pipe', 'b')]);
    await fake.host.unlisten('sns-login-pipe', id);
    await fake.emit('sns-login-pipe', 'c');
    expect(seen).toEqual([{ token: 'a' }, 'b']);
    expect(() => fake.emit('x', { f: () => 1 })).toThrow();
  });
});
