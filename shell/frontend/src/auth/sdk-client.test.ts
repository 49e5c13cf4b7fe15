import { describe, expect, it } from 'vitest';
import {
  NO_PEBBLE_TOKEN,
  NO_TICKET,
  accountIdOf,
  callbackRcode,
  keyText,
  normalizePebbleTicket,
  passwordSignIn,
  pebbleSignIn,
  phoneSignIn,
  roleListOf,
  thirdPartySignIn,
} from './sdk-client';

const NOW = new Date('2026-01-02T03:04:05.000Z');

describe('key texts and account ids', () => {
  it.each([
    [{ a: 'x' }, 'x'],
    [{ a: 42 }, '42'],
    [{ a: 1.5 }, '1.5'],
    [{ a: true }, ''],
    [{ a: null }, ''],
    [{ a: { b: 1 } }, ''],
    [{}, ''],
  ])('%j → %j', (source, text) => expect(keyText(source, 'a')).toBe(text));

  it.each([
    [{ JUID: 'j', AccountID: 'a' }, 'j'],
    [{ JUID: '', AccountId: 'b' }, 'b'],
    [{ ResultId: 7 }, '7'],
    [{ Data: { UserID: 'u' } }, 'u'],
    [{ UserID: 'top', Data: { JUID: 'inner' } }, 'top'],
    [{ Data: { JUID: 0 } }, '0'],
    [{ Data: 'x' }, ''],
  ])('account id of %j is %j', (source, id) => expect(accountIdOf(source)).toBe(id));
});

describe('sign-in replies', () => {
  it.each([
    {
      name: 'password with a profile id',
      build: () => passwordSignIn({ msg: { AccessToken: 't1', JUID: 'msg-id' }, profile: { AccountID: 'p-id' }, device_code: 'dev', netbar: '1' }, { username: ' alice ' }, NOW),
      account: { account_id: 'p-id', login_type: 'password', username: 'alice', nickname: 'alice' },
      auth: { account_id: 'p-id', ticket: 't1', device_code: 'dev', username: 'alice', netbar: '1' },
    },
    {
      name: 'password with the id in msg.Data and Token',
      build: () => passwordSignIn({ msg: { Token: 't2', Data: { UserID: 9 } } }, { username: 'bob' }, NOW),
      account: { account_id: '9', login_type: 'password', username: 'bob' },
      auth: { account_id: '9', ticket: 't2', netbar: '0' },
    },
    {
      name: 'password without any id falls back to the ticket hash',
      build: () => passwordSignIn({ msg: { AccessToken: 't3' }, ticket_hash: 'h1' }, { username: 'c' }, NOW),
      account: { account_id: 'pwd-h1' },
      auth: { ticket: 't3' },
    },
    {
      name: 'phone: masked nickname and fallback id',
      build: () => phoneSignIn({ msg: { Token: 't4' }, ticket_hash: 'h2', rcode: 'R9' }, { phone: '13812345678' }, NOW),
      account: { account_id: 'phone-h2', login_type: 'phone', username: '13812345678', nickname: '138****5678', phone_masked: '138****5678' },
      auth: { ticket: 't4', rcode: 'R9' },
    },
    {
      name: 'third party: id from msg, then the reply',
      build: () => thirdPartySignIn({ msg: {}, account_id: 'qq-1', username: '', ticket: 'tp' }, 'qq', NOW),
      account: { account_id: 'qq-1', login_type: 'qq', nickname: 'QQ 用户' },
      auth: { ticket: 'tp', username: '' },
    },
    {
      name: 'wechat nickname without a user name',
      build: () => thirdPartySignIn({ msg: { Data: { JUID: 'w' } }, ticket: 'tw' }, 'wechat', NOW),
      account: { account_id: 'w', login_type: 'wechat', nickname: '微信用户' },
      auth: { ticket: 'tw' },
    },
    {
      name: 'partner: the login result split at "|"',
      build: () => pebbleSignIn({ msg: { AccessToken: 'x' }, login_result: 'name|1|0|uid-4|tok' }, NOW),
      account: { account_id: 'uid-4', login_type: 'pebble', username: 'name' },
      auth: { ticket: 'name|1|0|uid-4|tok', account_id: 'uid-4' },
    },
  ])('$name', ({ build, account, auth }) => {
    const result = build();
    expect(result.session.account).toMatchObject({ ...account, last_login_at: NOW.toISOString(), migration_required: false });
    expect(result.session.legacy_auth).toMatchObject(auth);
    expect(result.session.session_id).toMatch(/^sess-local-[0-9a-f-]{36}$/);
    expect(result.session.token_expired_at).toBe('2026-01-03T03:04:05.000Z');
    expect(result.session.realname_state).toEqual({ status: 'not_required', retry_allowed: true });
    expect(result.session.active_game_id).toBe('82');
    expect(result.available_accounts).toEqual([result.session.account]);
    expect(result.migration_notice).toMatchObject({ required: false, title: '登录成功', message: '客户端已完成 SDK 登录。' });
  });

  it('leaves out an empty rcode, an absent user name and an absent SDK id', () => {
    const { session } = passwordSignIn({ msg: { Token: 't' }, rcode: '', ticket_hash: 'h' }, { username: '  ' }, NOW);
    expect('rcode' in session.legacy_auth).toBe(false);
    expect('account_id' in session.legacy_auth).toBe(false);
    expect('username' in session.account).toBe(false);
  });

  it.each([
    ['password', () => passwordSignIn({ msg: { Token: '' } }, { username: 'a' }), NO_TICKET],
    ['third party', () => thirdPartySignIn({ msg: {} }, 'qq'), NO_TICKET],
    ['partner without a token', () => pebbleSignIn({ msg: {}, login_result: 'a|b' }), NO_PEBBLE_TOKEN],
    ['partner with a token but no result', () => pebbleSignIn({ msg: { Token: 't' }, login_result: '' }), NO_TICKET],
  ])('%s without a ticket fails', (_name, build, text) => expect(build).toThrow(text));
});

describe('roles', () => {
  it('maps both spellings and drops elements without a server guid or role name', () => {
    const list = roleListOf(
      { msg: [{ GUID: 's1', RoleID: 1, RoleName: '勇者', RoleLevel: 30 }, { guid: 's2', roleid: 'r2', rolename: '法师' }, { RoleID: 'r3', RoleName: 'x' }, { GUID: 's4' }] },
      '82',
      'acc',
      NOW,
    );
    expect(list).toEqual({
      game_id: '82',
      account_id: 'acc',
      loaded_at: NOW.toISOString(),
      roles: [
        { game_id: '82', server_guid: 's1', server_id: 's1', role_id: '1', role_name: '勇者', role_level: '30' },
        { game_id: '82', server_guid: 's2', server_id: '', role_id: 'r2', role_name: '法师', role_level: '' },
      ],
    });
  });
});

describe('partner tickets and callbacks', () => {
  it.each([
    ['a|b|c|d|e', 'a|b|c|d|e'],
    ['username=a&time=1&fcm=0&uid=9&token=t', 'a|1|0|9|t'],
    [' UserName = a & TIME=1&fcm= 0 &uid=9&token=t&extra=z', 'a|1|0|9|t'],
    ['username=a&time=1&fcm=0&uid=9', 'username=a&time=1&fcm=0&uid=9'],
    ['username=a&time=1&fcm=0&uid=9&token=', 'username=a&time=1&fcm=0&uid=9&token='],
    ['a|b&c', 'a|b&c'],
    ['=x&username=a&time=1&fcm=0&uid=9&token=t', 'a|1|0|9|t'],
  ])('%j → %j', (raw, ticket) => expect(normalizePebbleTicket(raw)).toBe(ticket));

  it.each([
    ['E01|tok', 'E01'],
    ['tok', undefined],
    ['|tok', undefined],
    [' E2 | tok | x', 'E2'],
    ['', undefined],
  ])('callback %j → rcode %j', (text, rcode) => expect(callbackRcode(text)).toBe(rcode));
});
