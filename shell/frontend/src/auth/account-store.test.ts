// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { memoryStorage, readJson } from '../platform/storage';
import { ACCOUNTS_KEY, PASSWORD_DRAFT_KEY, SESSION_KEY, createAccountStore, mergeRememberedAccounts, type RememberedAccount } from './account-store';
import { createSecretBox, memoryKeyStore, SEALED_PREFIX } from './secret-box';
import { passwordSignIn, phoneSignIn, pebbleSignIn, thirdPartySignIn, type Account, type SignInResult } from './sdk-client';

const T0 = '2026-01-01T00:00:00.000Z';
const T1 = '2026-01-02T00:00:00.000Z';

function account(id: string, extra: Partial<Account> = {}): Account {
  return { account_id: id, login_type: 'password', last_login_at: T0, migration_required: false, ...extra };
}

function setup() {
  const storage = memoryStorage();
  const keys = memoryKeyStore();
  const store = createAccountStore({ storage, secrets: createSecretBox(keys), now: () => new Date(T1) });
  return { storage, keys, store };
}

const everyStoredText = (storage: ReturnType<typeof memoryStorage>) =>
  [SESSION_KEY, ACCOUNTS_KEY, PASSWORD_DRAFT_KEY].map((key) => storage.get(key) ?? '').join('\n');

const b64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');

describe('the remembered-accounts merge', () => {
  it('overlays the new account, keeps the other accounts with their old sessions, newest first', () => {
    const result = passwordSignIn({ msg: { Token: 'new-ticket' }, profile: { JUID: 'a' } }, { username: 'alice' }, new Date(T1));
    const oldA: RememberedAccount = {
      account: account('a', { nickname: 'old-nick', phone_masked: '138****0000' }),
      session: { ...result.session, session_id: 'old-a' },
      last_login_at: T0,
    };
    const oldB: RememberedAccount = { account: account('b'), session: { ...result.session, session_id: 'old-b' }, last_login_at: '2025-12-31T00:00:00.000Z' };
    const merged = mergeRememberedAccounts([oldB, oldA], result, T1);
    expect(merged.map((e) => e.account.account_id)).toEqual(['a', 'b']);
    expect(merged[0].session?.session_id).toBe(result.session.session_id);
    expect(merged[0].account).toMatchObject({ nickname: 'alice', username: 'alice', last_login_at: T1 });
    expect(merged[0].migration_notice).toEqual(result.migration_notice);
    expect(merged[1]).toBe(oldB);
  });

  it('gives an account of the result that is not the signed-in one its old session and a derived notice', () => {
    const result: SignInResult = passwordSignIn({ msg: { Token: 't' }, profile: { JUID: 'a' } }, { username: 'alice' }, new Date(T1));
    result.available_accounts.push(account('q', { login_type: 'qq', migration_required: true }));
    const oldQ: RememberedAccount = { account: account('q', { login_type: 'qq', nickname: 'keep' }), session: { ...result.session, session_id: 'sq' }, last_login_at: T0 };
    const merged = mergeRememberedAccounts([oldQ], result, T1);
    const q = merged.find((e) => e.account.account_id === 'q')!;
    expect(q.session?.session_id).toBe('sq');
    expect(q.account).toMatchObject({ nickname: 'keep', last_login_at: T1, migration_required: true });
    expect(q.migration_notice).toMatchObject({ required: true, title: 'QQ账号需要迁移绑定', action_url: '/migration/qq' });
  });
});

describe('sessions and drafts at rest', () => {
  it.each([
    { remember: true, expected: 'p@ss-词' },
    { remember: false, expected: '' },
  ])('a password sign-in with remember=$remember', async ({ remember, expected }) => {
    const { storage, store } = setup();
    const result = passwordSignIn({ msg: { Token: 'TICKET-123' }, profile: { JUID: 'a' }, rcode: 'RC-9' }, { username: 'alice' }, new Date(T1));
    await store.persistPasswordLogin(result, { username: 'alice', password: 'p@ss-词', remember_password: remember, auto_login: true });
    const text = everyStoredText(storage);
    for (const secret of ['p@ss-词', b64('p@ss-词'), 'TICKET-123', b64('TICKET-123'), 'RC-9']) expect(text).not.toContain(secret);
    expect(readJson<{ session: { legacy_auth: { ticket: string } } }>(storage, SESSION_KEY)!.session.legacy_auth.ticket.startsWith(SEALED_PREFIX)).toBe(true);
    expect(await store.getRememberedPasswordDraft()).toEqual({ username: 'alice', password: expected, remember_password: remember, auto_login: true });
    const restored = await store.restoreSession();
    expect(restored).toMatchObject({ login_mode: 'password', auto_resume: true, persisted_at: T1 });
    expect(restored!.session.legacy_auth).toMatchObject({ ticket: 'TICKET-123', rcode: 'RC-9' });
    expect((await store.listAccounts())[0].session!.legacy_auth.ticket).toBe('TICKET-123');
  });

  it('rewrites an earlier plain session and Base64 draft sealed, and reads them the same', async () => {
    const { storage, store } = setup();
    const result = phoneSignIn({ msg: { Token: 'PLAIN-TICKET' } }, { phone: '13812345678' }, new Date(T0));
    const record = { session: result.session, available_accounts: result.available_accounts, migration_notice: result.migration_notice, login_mode: 'phone', auto_resume: false, persisted_at: T0 };
    storage.set(SESSION_KEY, JSON.stringify(record));
    storage.set(ACCOUNTS_KEY, JSON.stringify([{ account: result.session.account, session: result.session, last_login_at: T0 }]));
    storage.set(PASSWORD_DRAFT_KEY, JSON.stringify({ username: 'u', password_ciphertext: b64('旧密码'), remember_password: true, auto_login: false, updated_at: T0 }));
    expect((await store.restoreSession())!.session.legacy_auth.ticket).toBe('PLAIN-TICKET');
    expect((await store.getRememberedPasswordDraft())!.password).toBe('旧密码');
    const text = everyStoredText(storage);
    for (const secret of ['PLAIN-TICKET', '旧密码', b64('旧密码')]) expect(text).not.toContain(secret);
    expect((await store.restoreSession())!.session.legacy_auth.ticket).toBe('PLAIN-TICKET');
    expect((await store.getRememberedPasswordDraft())!.password).toBe('旧密码');
  });

  it('counts a ticket sealed under a lost key as no session, and keeps the account', async () => {
    const { storage, store } = setup();
    await store.persistThirdPartyLogin(thirdPartySignIn({ msg: { JUID: 'w' }, ticket: 'T' }, 'wechat', new Date(T0)));
    const other = createAccountStore({ storage, secrets: createSecretBox(memoryKeyStore()) });
    expect(await other.restoreSession()).toBeNull();
    expect(await other.listAccounts()).toEqual([expect.objectContaining({ account: expect.objectContaining({ account_id: 'w' }) })]);
    expect((await other.listAccounts())[0].session).toBeUndefined();
  });

  it('resumes QQ and WeChat sign-ins, never the partner login type', async () => {
    const { store } = setup();
    await store.persistThirdPartyLogin(thirdPartySignIn({ msg: { JUID: 'q' }, ticket: 'T' }, 'qq'));
    expect(await store.restoreSession()).toMatchObject({ login_mode: 'third_party', auto_resume: true });
    await store.persistThirdPartyLogin(pebbleSignIn({ msg: { Token: 't' }, login_result: 'n|1|0|9|t' }));
    expect(await store.restoreSession()).toBeNull();
    await expect(store.switchAccount('9')).rejects.toThrow('Pebble 账号请通过 SDK 重新登录');
    await expect(store.switchAccount('nobody')).rejects.toThrow('目标账号尚无可恢复的本地会话，请重新登录一次。');
  });

  it('replaces the real-name state in the session and in the remembered entry', async () => {
    const { store } = setup();
    await store.persistThirdPartyLogin(thirdPartySignIn({ msg: { JUID: 'q' }, ticket: 'T' }, 'qq'));
    await store.updateRealNameState({ status: 'required', retry_allowed: true, flow_type: '830' });
    expect((await store.restoreSession())!.session.realname_state).toEqual({ status: 'required', retry_allowed: true, flow_type: '830' });
    expect((await store.listAccounts())[0].session!.realname_state.flow_type).toBe('830');
  });
});

describe('a page that cannot seal', () => {
  it('stores no session and no password, and the sign-in still ends', async () => {
    const storage = memoryStorage();
    const broken = { seal: async () => Promise.reject(new Error('no crypto')), open: async () => null };
    const store = createAccountStore({ storage, secrets: broken });
    const result = passwordSignIn({ msg: { Token: 'T-1' }, profile: { JUID: 'a' } }, { username: 'alice' });
    await expect(store.persistPasswordLogin(result, { username: 'alice', password: 'pw-1', remember_password: true, auto_login: false })).resolves.toEqual(result.available_accounts);
    expect(storage.get(SESSION_KEY)).toBeNull();
    expect(everyStoredText(storage)).not.toContain('pw-1');
    expect(everyStoredText(storage)).not.toContain('T-1');
    expect(await store.getRememberedPasswordDraft()).toMatchObject({ username: 'alice', password: '' });
  });
});
