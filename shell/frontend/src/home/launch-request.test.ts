import { afterEach, describe, expect, it } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../test/fake-host/install';
import type { ActiveSession } from '../app-shell-store/store';
import type { Session } from '../auth/sdk-client';
import { createSharedApi } from '../platform/shared-api';
import { memoryStorage } from '../platform/storage';
import { resetSourceConfigForTests, DEFAULT_SOURCE_CONFIG } from '../source-config';
import { SERVER_LIST_CHANGED, launchToken, prepareLaunchRequest, serverIndexOf } from './launch-request';
import { BUILT_IN_DETAIL, type CatalogServer } from './records';
import { defaultServer, resolveServerSelection } from './servers';

afterEach(() => {
  removeFakeHost();
  resetSourceConfigForTests();
});

const server = (id: string, fields: Partial<CatalogServer> = {}): CatalogServer & Record<string, unknown> => ({
  server_id: id,
  server_name: `${id} 区`,
  server_type: 1,
  recommended: false,
  ...fields,
});

function rawSession(loginType: string, legacy: Partial<Session['legacy_auth']> = {}, username?: string): Session {
  return {
    session_id: 'sess-1',
    account: { account_id: 'acc-1', login_type: loginType, username, last_login_at: '', migration_required: false },
    token_expired_at: '',
    realname_state: { status: 'not_required', retry_allowed: false },
    active_game_id: '82',
    legacy_auth: { ticket: ' tk ', device_code: 'dev', username: '', netbar: '0', ...legacy },
  };
}

const active = (raw: Session): ActiveSession => ({
  accountId: raw.account.account_id,
  sessionId: raw.session_id,
  accountLabel: 'x',
  loginType: raw.account.login_type,
  restoredFromStorage: false,
  rawSession: raw,
});

function setUp(servers: CatalogServer[], sourceConfig: Partial<typeof DEFAULT_SOURCE_CONFIG> = {}) {
  const fake = installFakeHost({
    models: { catalog: { servers: { '82': servers } } },
    replies: { source_config_get: { ...DEFAULT_SOURCE_CONFIG, ...sourceConfig } },
  });
  const api = createSharedApi({ storage: memoryStorage() });
  return { fake, api };
}

describe('the default server', () => {
  it.each([
    ['a recommended netcom server against a telecom one without delay: telecom', [server('n1', { region_code: 'netcom', recommended: true }), server('t1', { region_code: 'telecom' })], null, 't1'],
    ['the smallest positive delay wins; no delay counts as the largest', [server('a', { delay_ms: 0 }), server('b', { delay_ms: 80 }), server('c', { delay_ms: 30 })], null, 'c'],
    ['equal delays keep the list order', [server('a'), server('b')], null, 'a'],
    ['kind 2 counts as netcom', [server('a', { server_type: 2, recommended: true }), server('b')], null, 'b'],
    ['only netcom servers: the best of them', [server('a', { server_type: 2 }), server('b', { region_code: 'netcom', recommended: true })], null, 'b'],
    ['experience servers are never picked', [server('x', { server_type: 3, recommended: true })], null, undefined],
    ['the stored choice while it is listed', [server('a', { recommended: true }), server('b')], { game_id: '82', server: server('b'), selected_at: '' }, 'b'],
  ])('%s', (_name, servers, stored, expected) => {
    expect(defaultServer(servers, stored)?.server_id).toBe(expected);
  });
});

describe('resolveServerSelection', () => {
  it('picks and selects a default only when allowed, and reports the change', async () => {
    const { fake, api } = setUp([server('s1'), server('s2', { recommended: true })]);
    const none = await resolveServerSelection(api.catalog, '82', { autoPick: false });
    expect(none).toMatchObject({ selectedServer: null, autoSelected: false, selectionChanged: false });
    const picked = await resolveServerSelection(api.catalog, '82', {});
    expect(picked).toMatchObject({ autoSelected: true, selectionChanged: true, selectedServer: { game_id: '82', server: { server_id: 's2' } } });
    expect(fake.models.catalog!.selections).toEqual([{ game_id: '82', server_id: 's2' }]);
    // The stored choice is found again; nothing is selected a second time.
    const again = await resolveServerSelection(api.catalog, '82', { forceRefresh: true });
    expect(again).toMatchObject({ autoSelected: false, selectionChanged: false, selectedServer: { server: { server_id: 's2' } } });
    expect(fake.models.catalog!.selections).toHaveLength(1);
    expect(fake.calls.filter((c) => c.name === 'catalog_servers_list')).toHaveLength(2);
  });

  it('a given selection that is no longer listed is replaced', async () => {
    const { api } = setUp([server('s1')]);
    const result = await resolveServerSelection(api.catalog, '82', { selectedServer: { game_id: '82', server: server('gone'), selected_at: '' } });
    expect(result).toMatchObject({ autoSelected: true, selectionChanged: true, selectedServer: { server: { server_id: 's1' } } });
  });
});

describe('prepareLaunchRequest', () => {
  const prepare = (api: ReturnType<typeof createSharedApi>, raw: Session, detail = BUILT_IN_DETAIL) =>
    prepareLaunchRequest({ catalog: api.catalog, gameId: '82', detail, session: active(raw), selectedServer: null, entryFrom: 'shell.launcher-dock', scene: 'shell.footer' });

  it('builds the whole request from the server, the session and the source configuration', async () => {
    const { api } = setUp([server('srv-7', { server_name: '电信七区', server_guid: ' guid-7 ', exec_ext: 'dx11', region_code: 'telecom' })], {
      param_format: 'HOST=%s PARAM1=%s SERVER=%s',
      netbar: '1',
      source_type: '',
    });
    const { request } = await prepare(api, rawSession('password', { username: 'hero' }));
    expect(request).toEqual({
      game_id: '82',
      server_id: 'srv-7',
      account_id: 'acc-1',
      launch_mode: 'legacy-client',
      legacy: {
        server_index: 6,
        server_guid: 'guid-7',
        server_name: '电信七区',
        server_type: 1,
        exec_ext: 'dx11',
        host: '30',
        port: '0',
        param_format: 'HOST=%s PARAM1=%s SERVER=%s',
        token: 'dev|tk',
        netbar: '1',
        source_type: '',
      },
      track_context: {
        entry_from: 'shell.launcher-dock',
        scene: 'shell.footer',
        stage_game_id: '82001',
        game_name: 'Ardenthero',
        server_id: 'guid-7',
        server_name: '电信七区',
      },
    });
  });

  it.each([
    ['a server id ending in 7', { server_id: 'srv-7' }, 6],
    ['a server id without a trailing number', { server_id: 'srv' }, undefined],
    ['a server id ending in 0 gives no index', { server_id: 'srv0' }, undefined],
    ['the listed index wins', { server_id: 'srv-7', server_index: 2 }, 2],
  ])('server_index: %s', (_name, fields, expected) => {
    expect(serverIndexOf(fields)).toBe(expected);
  });

  it.each([
    ['VornLogin', { source_type: 'VornLogin' }, 'VornLogin'],
    ['the partner portal uses its login type', { source_type: 'Pebble', login_type: '36' }, '36'],
    ['the partner code in another case is no partner', { source_type: 'pebble', login_type: '36' }, '30'],
  ])('host: %s', async (_name, config, host) => {
    const { api } = setUp([server('s1')], config);
    const { request } = await prepare(api, rawSession('password'));
    expect(request.legacy.host).toBe(host);
    expect(request.legacy.port).toBe('0');
  });

  it('fails when a server must be chosen and none is listed', async () => {
    const { api } = setUp([]);
    await expect(prepare(api, rawSession('password'))).rejects.toThrow(SERVER_LIST_CHANGED);
  });

  it('launches without a server when none is required', async () => {
    const { api } = setUp([]);
    const detail = { ...BUILT_IN_DETAIL, server_policy: { selection_required: false, allow_last_server_auto_pick: true } };
    const { request } = await prepare(api, rawSession('password'), detail);
    expect(request.server_id).toBeUndefined();
    expect(request.legacy).not.toHaveProperty('server_index');
    expect(request.legacy.token).toBe('tk');
  });
});

describe('the launch token', () => {
  it.each([
    ['QQ with an rcode', rawSession('qq', { rcode: 'rc' }), true, 'rc|tk'],
    ['WeChat without an rcode', rawSession('wechat'), true, 'tk'],
    ['partner', rawSession('pebble', { username: 'p' }), true, 'tk'],
    ['password with a user name and a server', rawSession('password', {}, 'hero'), true, 'dev|tk'],
    ['password without a server', rawSession('password', {}, 'hero'), false, 'tk'],
    ['password without a user name', rawSession('password'), true, 'tk'],
    ['password without a device code', rawSession('password', { device_code: '', username: 'hero' }), true, 'tk'],
    ['no ticket', rawSession('password', { ticket: '  ' }), true, undefined],
  ])('%s', (_name, raw, serverChosen, expected) => {
    expect(launchToken(raw, raw.account.login_type, serverChosen)).toBe(expected);
  });
});
