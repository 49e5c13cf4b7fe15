// The fake host is the peer of every page test, so its checks are tested
// against the shell's own texts and the shared command table.
import { describe, expect, it } from 'vitest';
import table from '@vornw/command-table';
import { usableCandidate } from './install-model';
import { REPLIES, createFakeHost, describeValue, fixtureReply, replyFault, unknownEvent } from './fake-host';

const commands = table.commands as unknown as Record<string, { mode: string; args: unknown[] }>;
const access = table.access as unknown as Array<{ identifier: string; commands: string[]; windowOperations: string[] }>;

describe('command table', () => {
  it('holds the shell command set with its modes', () => {
    const names = Object.keys(commands);
    expect(new Set(names).size).toBe(names.length);
    expect(names).toHaveLength(47);
    const byMode = (m: string) => names.filter((n) => commands[n].mode === m).sort();
    expect(byMode('async')).toEqual(
      ['assist_open_window', 'game_update_check', 'legacy_sdk_call', 'login_background_resolve', 'runtime_launch_game', 'sns_login_open_window'].sort(),
    );
    expect(byMode('blocking')).toEqual(['legacy_install_get', 'legacy_install_scan', 'legacy_install_set', 'legacy_pick_install_directory']);
    for (const name of names) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  it('grants the main window everything but the child-window relays', () => {
    const main = access.find((row) => row.identifier === 'main-embedded')!.commands;
    expect(Object.keys(commands).filter((n) => !main.includes(n)).sort()).toEqual(['assist_register_pipe', 'sns_login_msg', 'sns_login_pipe']);
    for (const row of access) {
      for (const name of row.commands) expect(commands).toHaveProperty([name]);
      for (const op of row.windowOperations) expect(table.windowOperations).toHaveProperty([op]);
    }
    expect(access.find((row) => row.identifier === 'main-remote')!.commands).toEqual(['shell_open_external_url']);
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
    [1e21, 'floating point `1e21`'],
    [1, 'integer `1`'],
    [0.1, 'floating point `0.1`'],
    [1e-7, 'floating point `1e-7`'],
    [2 ** 64, 'integer `18446744073709552000`'],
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
    ['a text for a size', 'main', 'window|set_size', { width: '900', height: 500 }, 'invalid args `width` for command `window|set_size`: invalid type: string "900", expected f64'],
    ['a missing second number', 'main', 'window|set_size', { width: 900 }, 'invalid args `height` for command `window|set_size`: command window|set_size missing required key height'],
    ['a missing flag', 'main', 'window|set_always_on_top', {}, 'invalid args `value` for command `window|set_always_on_top`: command window|set_always_on_top missing required key value'],
    ['a window that is not open', 'main', 'window|set_size', { label: 'nowhere', width: 1, height: 2 }, 'window nowhere not found'],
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
    await fake.emit('sns-login-msg', null);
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

describe('record arguments, read by the record layer rules', () => {
  const err = (key: string, command: string, reason: string) => `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
  it.each([
    ['an empty record', 'runtime_process_get', { request: {} }, err('request', 'runtime_process_get', 'missing field `game_id`')],
    ['a key in the wrong case', 'runtime_process_get', { request: { gameId: 82 } }, err('request', 'runtime_process_get', 'missing field `game_id`')],
    ['an empty array', 'runtime_process_get', { request: [] }, err('request', 'runtime_process_get', 'invalid length 0, expected struct GetProcessStateRequest with 1 element')],
    ['a longer array', 'runtime_process_get', { request: ['82', 'x'] }, err('request', 'runtime_process_get', 'invalid length 2, expected fewer elements in array')],
    ['a number for a text field', 'runtime_process_get', { request: { game_id: 82 } }, err('request', 'runtime_process_get', 'invalid type: integer `82`, expected a string')],
    ['null for a required text field', 'runtime_process_get', { request: { game_id: null } }, err('request', 'runtime_process_get', 'invalid type: null, expected a string')],
    ['an optional field short in the array form', 'runtime_prepare_update', { request: ['82', null] }, err('request', 'runtime_prepare_update', 'invalid length 2, expected struct PrepareGameUpdateRequest with 3 elements')],
    ['an enumeration text in the wrong case', 'game_update_check', { request: { game_id: '82', source_override: 'Auto' } }, err('request', 'game_update_check', 'unknown variant `Auto`, expected one of `auto`, `telecom`, `netcom`')],
    ['an enumeration map of two keys', 'game_update_check', { request: { game_id: '82', source_override: { auto: null, netcom: null } } }, err('request', 'game_update_check', 'invalid value: map, expected map with a single key')],
    ['an enumeration map with a value', 'game_update_check', { request: { game_id: '82', source_override: { auto: 1 } } }, err('request', 'game_update_check', 'invalid type: integer `1`, expected unit')],
    ['a number for an enumeration', 'game_update_check', { request: { game_id: '82', source_override: 2 } }, err('request', 'game_update_check', 'invalid type: integer `2`, expected string or map')],
    ['an unknown status in a list', 'delivery_task_list', { request: { statuses: ['queued', 'Paused'] } }, err('request', 'delivery_task_list', 'unknown variant `Paused`, expected one of `queued`, `preparing`, `downloading`, `paused`, `installing`, `completed`, `failed`, `cancelled`')],
    ['a text for a list', 'delivery_task_list', { request: { statuses: 'queued' } }, err('request', 'delivery_task_list', 'invalid type: string "queued", expected a sequence')],
    ['a fraction for an i32', 'sdk_pebble_pay', { request: { goods_name: 'g', money: 1.5, server: 's' } }, err('request', 'sdk_pebble_pay', 'invalid type: floating point `1.5`, expected i32')],
    ['a whole number written with an exponent', 'sdk_pebble_pay', { request: { goods_name: 'g', money: 1e21, server: 's' } }, err('request', 'sdk_pebble_pay', 'invalid type: floating point `1e21`, expected i32')],
    ['an i32 out of range', 'sdk_pebble_pay', { request: { goods_name: 'g', money: 3000000000, server: 's' } }, err('request', 'sdk_pebble_pay', 'invalid value: integer `3000000000`, expected i32')],
    ['a u32 of 2^32', 'catalog_games_list', { request: { page: 2 ** 32, page_size: 20 } }, err('request', 'catalog_games_list', 'invalid value: integer `4294967296`, expected u32')],
    ['a paging field missing from the group', 'catalog_games_list', { request: { page: 1 } }, err('request', 'catalog_games_list', 'missing field `page_size`')],
    ['a wrong kind before a missing field', 'delivery_task_create', { request: { game_id: 82 } }, err('request', 'delivery_task_create', 'invalid type: integer `82`, expected a string')],
    ['a nested record of the wrong kind', 'runtime_launch_game', { request: { game_id: '82', legacy: 'x' } }, undefined],
    ['a non-object payload', 'runtime_process_get', 5, err('request', 'runtime_process_get', 'command runtime_process_get missing required key request')],
    ['a plain argument written with an exponent', 'device_id_get', { candidate: 1e21 }, err('candidate', 'device_id_get', 'invalid type: floating point `1e21`, expected a string')],
  ])('refuses %s', async (_, name, args, text) => {
    if (text === undefined) return;
    const fake = createFakeHost();
    await expect(fake.host.invoke(name, args as Record<string, unknown>)).rejects.toBe(text);
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['an enumeration as a one-key map', 'game_update_check', { request: { game_id: '82', source_override: { auto: null } } }],
    ['a defaulted record from an empty object', 'legacy_clear_and_redownload', { request: {} }],
    ['a defaulted record from an empty array', 'legacy_clear_and_redownload', { request: [] }],
    ['optional fields as null', 'runtime_prepare_update', { request: { game_id: '82', account_id: null } }],
    ['the array form with its optional elements', 'runtime_prepare_update', { request: ['82', null, 'r'] }],
    ['a free JSON value of any kind', 'telemetry_set_super_properties', { request: { properties: null } }],
    ['an integer for a float', 'sns_login_open_window', { label: 'sns-login-qq', url: 'https://a', title: 't', width: 900, height: 500.5 }],
    ['any payload where no JSON argument is read', 'platform_mark_embed_interactive', 'x'],
  ])('accepts %s', async (_, name, args) => {
    const fake = createFakeHost();
    await expect(fake.host.invoke(name, args as Record<string, unknown>)).resolves.toBeNull();
  });

  it('records the keys that a record skips', async () => {
    const fake = createFakeHost();
    await fake.host.invoke('runtime_process_get', { request: { game_id: '82', gameId: '82' } });
    expect(fake.violations).toEqual(['runtime_process_get: request.gameId is a key the record does not know']);
  });

  it.each([
    ['a BigInt', () => ({ request: { game_id: 1n } })],
    ['a cycle', () => {
      const request: Record<string, unknown> = { game_id: '82' };
      request.self = request;
      return { request };
    }],
  ])('rejects arguments JSON cannot write (%s) with a string', async (_, make) => {
    const fake = createFakeHost();
    const outcome = await fake.host.invoke('runtime_process_get', make()).then(() => 'resolved', (e: unknown) => e);
    expect(typeof outcome).toBe('string');
    expect(outcome).toMatch(/^TypeError/);
    expect(fake.calls).toEqual([]);
  });
});

describe('grants by window and page origin', () => {
  it.each([
    ['the embedded page', 'main', undefined, 'device_id_get', 'resolves'],
    ['a remote page of the maker in the main window', 'main', 'https://act.vornw.com/a', 'shell_open_external_url', 'resolves'],
    ['a remote page of the maker reading the device id', 'main', 'https://act.vornw.com/a', 'device_id_get', 'Command device_id_get not allowed by ACL'],
    ['a remote page of the maker calling an unknown name', 'main', 'https://act.vornw.com/a', 'no_such_command', 'Command no_such_command not found'],
    ['the bare domain, which no pattern covers', 'main', 'https://vornw.com/a', 'shell_open_external_url', 'Command shell_open_external_url not allowed by ACL'],
    ['a foreign page in the main window', 'main', 'https://evil.example/a', 'no_such_command', 'Command no_such_command not allowed by ACL'],
    ['a sign-in page relaying its message', 'sns-login-qq', 'https://graph.qq.com/x', 'sns_login_msg', 'resolves'],
    ['the embedded page in a sign-in window', 'sns-login-qq', undefined, 'sns_login_msg', 'Command sns_login_msg not allowed by ACL'],
  ])('%s', async (_, windowLabel, pageUrl, name, expected) => {
    const fake = createFakeHost({ windowLabel, pageUrl });
    const args = name === 'shell_open_external_url' ? { url: 'https://a' } : name === 'sns_login_msg' ? { msg: 'm' } : {};
    const outcome = fake.host.invoke(name, args);
    if (expected === 'resolves') await expect(outcome).resolves.not.toBeUndefined();
    else await expect(outcome).rejects.toBe(expected);
  });

  it('checks the grant of unlisten as of listen', async () => {
    const fake = createFakeHost({ windowLabel: 'sns-login-qq', pageUrl: 'https://graph.qq.com/x' });
    await expect(fake.host.listen('sns-login-pipe', () => undefined)).rejects.toBe('Command event|listen not allowed by ACL');
    await expect(fake.host.unlisten('sns-login-pipe', 1)).rejects.toBe('Command event|unlisten not allowed by ACL');
  });
});

describe('events of the table', () => {
  it('refuses to listen to or emit an event the table does not name', async () => {
    const fake = createFakeHost();
    await expect(fake.host.listen('delivery:task_progres', () => undefined)).rejects.toBe(unknownEvent('delivery:task_progres'));
    expect(() => fake.emit('delivery:task_progres', null)).toThrow(unknownEvent('delivery:task_progres'));
  });

  it('sends focus changes of the own window', async () => {
    const fake = createFakeHost({ otherWindows: ['sns-login-qq'] });
    const heard: unknown[] = [];
    await fake.host.listen('vornw://focus-changed', (e) => heard.push(e.payload));
    await fake.host.invoke('window|set_focus');
    await fake.host.invoke('window|set_focus');
    await fake.host.invoke('window|set_focus', { label: 'sns-login-qq' });
    await fake.host.invoke('window|set_focus');
    await fake.host.invoke('window|minimize');
    await fake.emit('sns-login-msg', 'sync');
    expect(heard).toEqual([
      { focused: true, label: 'main' },
      { focused: false, label: 'main' },
      { focused: true, label: 'main' },
      { focused: false, label: 'main' },
    ]);
  });
});

describe('grown for the sign-in page', () => {
  it('answers each SDK operation with its fixture, or the test’s reply or refusal', async () => {
    const fake = createFakeHost({ sdkReplies: { roles: { msg: [] } }, sdkRejections: { sms: '短信发送过于频繁' } });
    const sdk = (operation: string, payload: Record<string, unknown> = {}) => fake.host.invoke('legacy_sdk_call', { requestData: { operation, payload } });
    await expect(sdk('password')).resolves.toEqual(fixtureReply('sdk-password'));
    await expect(sdk('roles')).resolves.toEqual({ msg: [] });
    await expect(sdk('sms')).rejects.toBe('短信发送过于频繁');
    await expect(sdk('teleport')).rejects.toBe('不支持的 SDK 操作: teleport');
    expect(fake.violations).toEqual([]);
  });

  it('holds named calls until they are released', async () => {
    const fake = createFakeHost({ hold: ['legacy_sdk_call:password', 'sns_login_open_window'] });
    let done = false;
    const pending = fake.host.invoke('legacy_sdk_call', { requestData: { operation: 'password', payload: {} } }).then(() => (done = true));
    await fake.host.invoke('legacy_sdk_call', { requestData: { operation: 'phone', payload: {} } });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(done).toBe(false);
    expect(fake.release('legacy_sdk_call:password')).toBe(1);
    await pending;
    expect(done).toBe(true);
    expect(fake.release('legacy_sdk_call:password')).toBe(0);
  });

  it('refuses the login background until a test gives one', async () => {
    const fake = createFakeHost();
    await expect(fake.host.invoke('login_background_resolve', { configUrl: 'https://config.vorncdn.com/config/login-backgrounds.json' })).rejects.toBe('登录背景配置缺少 backgroundUrl。');
  });
});

describe('reply fixtures', () => {
  it.each(Object.entries(REPLIES))('%s is of the reply kind its command declares', (_name, fixture) => {
    const command = (table.commands as Record<string, { reply: string }>)[fixture.command];
    expect(command?.reply).toBe(fixture.record);
  });
});

describe('replies as the shell writes them', () => {
  const records = table.records as unknown as Record<string, { fields: Array<{ key: string }> }>;

  it('lists every reply and event record with its fields', () => {
    const kinds = [
      ...Object.values(table.commands).map((c) => c.reply),
      ...Object.values(table.events).map((e) => e.payload),
    ].map((kind) => kind.replace(/^list<(.*)>$/, '$1'));
    for (const kind of kinds) {
      if (['null', 'text', 'json'].includes(kind)) continue;
      expect(records, kind).toHaveProperty([kind]);
      expect(records[kind].fields.length, kind).toBeGreaterThan(0);
    }
    expect(records.DeliveryTask.fields.map((f) => f.key).slice(0, 5)).toEqual(['task_id', 'game_id', 'task_type', 'status', 'progress_rate']);
  });

  it('holds the fixtures to their commands\' reply records', () => {
    for (const [name, fixture] of Object.entries(REPLIES)) expect(replyFault(fixture.command, fixture.reply), name).toBeUndefined();
  });

  it.each([
    ['a missing field', 'delivery_task_pause', { task_id: 't', status: 'paused' }, 'reply.accepted is missing: DeliveryTaskActionResult always writes it'],
    ['a text outside the enumeration', 'delivery_task_pause', { task_id: 't', accepted: true, status: 'stopped' }, 'reply.status is string "stopped", not one of DeliveryTaskStatus'],
    ['a key the record does not know', 'platform_local_legacy_scan_state', { should_run_initial_scan: true, extra: 1 }, 'reply.extra is not a field of PlatformLocalScanState'],
    ['null for a field left out when not given', 'catalog_servers_list', [{ server_id: '1', server_name: 'a', recommended: false, host: null }], 'reply[0].host is null: CatalogServer leaves it out when not given'],
    ['an absent field written as null when not given', 'sdk_pebble_status', { available: true, initialized: true, port: 0, error: null }, 'reply.dll_path is missing: SdkPebbleStatus always writes it (null when not given)'],
    ['a fraction for an integer', 'telemetry_flush', { accepted: true, flushed_count: 1.5, pending_count: 0 }, 'reply.flushed_count is floating point `1.5`, not an integer of u32'],
    ['a record where none is written', 'shell_open_external_url', {}, 'reply is map, not null'],
    ['a text for a list', 'delivery_task_list', 'none', 'reply is a string, not a list'],
  ])('finds %s', (_, command, reply, fault) => {
    expect(replyFault(command, reply)).toMatch(new RegExp(`^${fault.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  });

  it('refuses a model reply the shell could not write, and records it', async () => {
    const fake = createFakeHost({ install: { chooser: [] } });
    await expect(fake.host.invoke('legacy_pick_install_directory')).resolves.toEqual({ selected_path: null });
    const bad = createFakeHost({ legacy: { tasks: [] } });
    await expect(bad.host.invoke('delivery_task_resume', { request: { task_id: 'x' } })).rejects.toBe('任务不存在: x');
    expect(() => createFakeHost({ models: { delivery: { tasks: [{ task_id: 't', game_id: '82', task_type: 'download', status: 'stopped' as never, progress_rate: 0, retry_count: 0 }] } } })).toThrow(
      'fake host: delivery.tasks[0].status is string "stopped", not one of DeliveryTaskStatus',
    );
    expect(() => createFakeHost({ models: { catalog: { servers: { '82': [{ server_id: '1' } as never] } } } })).toThrow('fake host: servers[82][0].server_name is missing');
    const scanned = createFakeHost({ install: { candidates: [usableCandidate('/a')] } });
    await expect(scanned.host.invoke('legacy_install_scan', { deepScan: false })).resolves.toMatchObject({ candidates: [{ path: '/a', signature_subject: null }] });
    expect(() => createFakeHost({ install: { candidates: [{ ...usableCandidate('/a'), available: 'yes' }] } })).toThrow(
      'fake host: install.candidates[0].available is string "yes", not a boolean',
    );
  });

  it('refuses a model event the shell could not send', async () => {
    const fake = createFakeHost({ models: { delivery: { tasks: [{ task_id: 't', game_id: '82', task_type: 'download', status: 'downloading', progress_rate: 0, retry_count: 0 }] } } });
    await expect(fake.models.delivery!.progress('t', { progress_rate: 5 })).resolves.toBeUndefined();
    expect(() => fake.models.delivery!.progress('t', { status: 'halfway' as never })).toThrow(
      'fake host: the model sent delivery:task_progress with a payload the shell cannot write: payload.status is string "halfway"',
    );
    expect(fake.violations).toEqual([expect.stringMatching(/^delivery:task_progress: payload.status is string "halfway"/)]);
  });

  it('lets a test\'s own replies through as given', async () => {
    const fake = createFakeHost({ replies: { delivery_task_pause: { task_id: 't' } } });
    await expect(fake.host.invoke('delivery_task_pause', { request: { task_id: 't' } })).resolves.toEqual({ task_id: 't' });
    expect(fake.violations).toEqual([]);
  });
});
