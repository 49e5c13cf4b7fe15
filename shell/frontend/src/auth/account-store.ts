// The account sessions in local storage: the last sign-in (resumed at the next
// start), the remembered accounts and the form drafts. Login tickets and the
// remembered password are stored sealed (secret-box.ts); a record in the
// earlier plain form is read once and written back sealed.
import { readJson, writeJson, type PageStorage } from '../platform/storage';
import { decodeEarlierForm, isSealed, type SecretBox } from './secret-box';
import {
  loginTypeLabel,
  type Account,
  type LoginMode,
  type MigrationNotice,
  type RealNameState,
  type Session,
  type SignInResult,
} from './sdk-client';

export const SESSION_KEY = 'vornw-platform-next.auth.session.v1';
export const ACCOUNTS_KEY = 'vornw-platform-next.auth.accounts.v1';
export const PASSWORD_DRAFT_KEY = 'vornw-platform-next.auth.password-draft.v1';
export const PHONE_DRAFT_KEY = 'vornw-platform-next.auth.phone-draft.v1';

export const PEBBLE_SWITCH_REFUSED = 'Pebble 账号请通过 SDK 重新登录';
export const NO_SESSION_TO_SWITCH = '目标账号尚无可恢复的本地会话，请重新登录一次。';

export interface StoredSession {
  session: Session;
  available_accounts: Account[];
  migration_notice: MigrationNotice;
  login_mode: LoginMode;
  auto_resume: boolean;
  persisted_at: string;
}

export interface RememberedAccount {
  account: Account;
  session?: Session;
  migration_notice?: MigrationNotice;
  last_login_at: string;
}

export interface PasswordDraft {
  username: string;
  password: string;
  remember_password: boolean;
  auto_login: boolean;
}

export interface PhoneDraft {
  phone: string;
  auto_login: boolean;
}

interface StoredPasswordDraft {
  username: string;
  password_ciphertext?: string;
  remember_password: boolean;
  auto_login: boolean;
  updated_at: string;
}

/** The notice of an account that still has to be migrated; none otherwise. */
export function derivedMigrationNotice(account: Account): MigrationNotice | undefined {
  if (!account.migration_required) return undefined;
  const label = loginTypeLabel(account.login_type);
  const type = account.login_type;
  return {
    required: true,
    source: type,
    title: `${label}账号需要迁移绑定`,
    message: `${label}账号已恢复本地会话，但仍需完成迁移绑定后再进入完整功能。`,
    action_url: type === 'qq' || type === 'wechat' || type === 'netbar' ? `/migration/${type}` : '/migration',
  };
}

/**
 * The remembered accounts after a sign-in: every account of the result is
 * overlaid on its old entry (other entries keep their old session), the
 * signed-in account gets the new session; newest first.
 */
export function mergeRememberedAccounts(entries: RememberedAccount[], result: SignInResult, now: string): RememberedAccount[] {
  const byId = new Map(entries.map((entry) => [entry.account.account_id, entry]));
  const signedInId = result.session.account.account_id;
  for (const account of result.available_accounts) {
    const old = byId.get(account.account_id);
    const merged: Account = { ...(old?.account ?? {}), ...account, last_login_at: now };
    const notice = account.account_id === signedInId ? result.migration_notice : (old?.migration_notice ?? derivedMigrationNotice(merged));
    const entry: RememberedAccount = { account: merged, last_login_at: now };
    if (old?.session) entry.session = old.session;
    if (notice) entry.migration_notice = notice;
    byId.set(account.account_id, entry);
  }
  const account = { ...result.session.account, last_login_at: now };
  const signedIn: RememberedAccount = { account, session: { ...result.session, account }, last_login_at: now };
  const notice = result.migration_notice ?? derivedMigrationNotice(account);
  if (notice) signedIn.migration_notice = notice;
  byId.set(signedInId, signedIn);
  return [...byId.values()].sort((a, b) => Date.parse(b.last_login_at) - Date.parse(a.last_login_at));
}

export interface AccountStoreOptions {
  storage: PageStorage;
  secrets: SecretBox;
  now?: () => Date;
}

export function createAccountStore({ storage, secrets, now = () => new Date() }: AccountStoreOptions) {
  const stamp = () => now().toISOString();

  async function sealSession(session: Session): Promise<Session> {
    const auth = { ...session.legacy_auth, ticket: await secrets.seal(session.legacy_auth.ticket) };
    if (auth.rcode !== undefined) auth.rcode = await secrets.seal(auth.rcode);
    return { ...session, legacy_auth: auth };
  }

  // The session with its ticket opened; `plain` tells that it was stored in
  // the earlier plain form; null when a sealed value cannot be opened.
  async function openSession(session: Session): Promise<{ session: Session; plain: boolean } | null> {
    const auth = session?.legacy_auth;
    if (!auth || typeof auth.ticket !== 'string') return null;
    const fields: Array<'ticket' | 'rcode'> = ['ticket', 'rcode'];
    const opened = { ...auth };
    let plain = false;
    for (const name of fields) {
      const value = auth[name];
      if (value === undefined) continue;
      if (!isSealed(value)) {
        plain = true;
        continue;
      }
      const text = await secrets.open(value);
      if (text === null) return null;
      opened[name] = text;
    }
    return { session: { ...session, legacy_auth: opened }, plain };
  }

  async function readAccounts(): Promise<{ entries: RememberedAccount[]; plain: boolean }> {
    const stored = readJson<RememberedAccount[]>(storage, ACCOUNTS_KEY);
    if (!Array.isArray(stored)) return { entries: [], plain: false };
    let plain = false;
    const entries: RememberedAccount[] = [];
    for (const entry of stored) {
      if (!entry || typeof entry !== 'object' || !entry.account) continue;
      const { session, ...rest } = entry;
      if (!session) {
        entries.push(rest);
        continue;
      }
      const opened = await openSession(session);
      // An entry whose ticket cannot be opened keeps its account, not its session.
      if (opened) {
        plain ||= opened.plain;
        entries.push({ ...rest, session: opened.session });
      } else {
        entries.push(rest);
      }
    }
    return { entries, plain };
  }

  async function writeAccounts(entries: RememberedAccount[]): Promise<void> {
    const sealed = await Promise.all(
      entries.map(async (entry) => (entry.session ? { ...entry, session: await sealSession(entry.session) } : entry)),
    );
    writeJson(storage, ACCOUNTS_KEY, sealed);
  }

  async function writeSession(record: StoredSession): Promise<void> {
    writeJson(storage, SESSION_KEY, { ...record, session: await sealSession(record.session) });
  }

  // Stores a sign-in. A page that cannot seal (no key, no crypto) stores
  // nothing rather than a readable ticket; the sign-in itself goes on.
  async function persist(result: SignInResult, loginMode: LoginMode, autoResume: boolean): Promise<Account[]> {
    const at = stamp();
    try {
      await writeSession({
        session: result.session,
        available_accounts: result.available_accounts,
        migration_notice: result.migration_notice,
        login_mode: loginMode,
        auto_resume: autoResume,
        persisted_at: at,
      });
      const merged = mergeRememberedAccounts((await readAccounts()).entries, result, at);
      await writeAccounts(merged);
      return merged.map((entry) => entry.account);
    } catch (error) {
      console.warn('[vornw-auth] the sign-in could not be stored sealed; it lasts as long as the page', error);
      return result.available_accounts;
    }
  }

  async function readStoredSession(): Promise<StoredSession | null> {
    const record = readJson<StoredSession>(storage, SESSION_KEY);
    if (!record || typeof record !== 'object' || !record.session?.account) return null;
    const opened = await openSession(record.session);
    if (!opened) return null;
    const restored = { ...record, session: opened.session };
    if (opened.plain) await writeSession(restored);
    return restored;
  }

  return {
    async persistPasswordLogin(result: SignInResult, form: PasswordDraft): Promise<Account[]> {
      const accounts = await persist(result, 'password', form.auto_login);
      const draft: StoredPasswordDraft = {
        username: form.username,
        remember_password: form.remember_password,
        auto_login: form.auto_login,
        updated_at: stamp(),
      };
      if (form.remember_password) {
        try {
          draft.password_ciphertext = await secrets.seal(form.password);
        } catch (error) {
          console.warn('[vornw-auth] the password could not be sealed and is not remembered', error);
        }
      }
      writeJson(storage, PASSWORD_DRAFT_KEY, draft);
      return accounts;
    },
    async persistPhoneLogin(result: SignInResult, form: PhoneDraft): Promise<Account[]> {
      const accounts = await persist(result, 'phone', form.auto_login);
      writeJson(storage, PHONE_DRAFT_KEY, { phone: form.phone, auto_login: form.auto_login, updated_at: stamp() });
      return accounts;
    },
    persistThirdPartyLogin(result: SignInResult): Promise<Account[]> {
      const type = result.session.account.login_type;
      return persist(result, 'third_party', type === 'qq' || type === 'wechat');
    },
    /** The stored sign-in; none for the partner login type or a ticket that cannot be opened. */
    async restoreSession(): Promise<StoredSession | null> {
      const record = await readStoredSession();
      if (!record || record.session.account.login_type === 'pebble') return null;
      const accounts = await readAccounts();
      if (accounts.plain) await writeAccounts(accounts.entries);
      return record;
    },
    async listAccounts(): Promise<RememberedAccount[]> {
      return (await readAccounts()).entries;
    },
    async switchAccount(accountId: string): Promise<StoredSession> {
      const entry = (await readAccounts()).entries.find((e) => e.account.account_id === accountId);
      if (entry?.account.login_type === 'pebble') throw new Error(PEBBLE_SWITCH_REFUSED);
      if (!entry?.session) throw new Error(NO_SESSION_TO_SWITCH);
      const previous = await readStoredSession();
      const record: StoredSession = {
        session: entry.session,
        available_accounts: previous?.available_accounts ?? [entry.account],
        migration_notice: entry.migration_notice ?? derivedMigrationNotice(entry.account) ?? {
          required: false,
          source: entry.account.login_type,
          title: '',
          message: '',
          action_url: '',
        },
        login_mode: previous?.login_mode ?? 'password',
        auto_resume: previous?.auto_resume ?? false,
        persisted_at: stamp(),
      };
      await writeSession(record);
      return record;
    },
    /** Replaces the real-name state of the stored session and of its remembered entry. */
    async updateRealNameState(state: RealNameState): Promise<void> {
      const record = await readStoredSession();
      if (!record) return;
      const session = { ...record.session, realname_state: state };
      await writeSession({ ...record, session });
      const { entries } = await readAccounts();
      const id = session.account.account_id;
      await writeAccounts(entries.map((e) => (e.account.account_id === id && e.session ? { ...e, session: { ...e.session, realname_state: state } } : e)));
    },
    /** The password draft with the password opened; an earlier Base64 draft is rewritten sealed. */
    async getRememberedPasswordDraft(): Promise<PasswordDraft | null> {
      const draft = readJson<StoredPasswordDraft>(storage, PASSWORD_DRAFT_KEY);
      if (!draft || typeof draft !== 'object') return null;
      let password = '';
      const stored = draft.remember_password ? draft.password_ciphertext : undefined;
      if (typeof stored === 'string' && stored) {
        if (isSealed(stored)) {
          password = (await secrets.open(stored)) ?? '';
        } else {
          password = decodeEarlierForm(stored) ?? '';
          const rewritten: StoredPasswordDraft = { ...draft };
          delete rewritten.password_ciphertext;
          if (password) rewritten.password_ciphertext = await secrets.seal(password);
          writeJson(storage, PASSWORD_DRAFT_KEY, rewritten);
        }
      }
      return {
        username: typeof draft.username === 'string' ? draft.username : '',
        password,
        remember_password: draft.remember_password === true,
        auto_login: draft.auto_login === true,
      };
    },
    getRememberedPhoneDraft(): PhoneDraft | null {
      const draft = readJson<PhoneDraft>(storage, PHONE_DRAFT_KEY);
      if (!draft || typeof draft !== 'object') return null;
      return { phone: typeof draft.phone === 'string' ? draft.phone : '', auto_login: draft.auto_login === true };
    },
    clearAll(): void {
      for (const key of [SESSION_KEY, ACCOUNTS_KEY, PASSWORD_DRAFT_KEY, PHONE_DRAFT_KEY]) storage.remove(key);
    },
  };
}

export type AccountStore = ReturnType<typeof createAccountStore>;
