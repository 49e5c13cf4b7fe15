// The account SDK client: every operation is one `legacy_sdk_call` with
// {operation, payload}; the SDK's replies become session records here.
import { invoke } from '../host/core';
import { SERVED_GAME_ID } from '../platform/served-game';

export type LoginType = 'password' | 'phone' | 'qq' | 'wechat' | 'netbar' | 'pebble';
export type LoginMode = 'password' | 'phone' | 'third_party';

export const NO_TICKET = 'SDK 登录成功但未返回登录票据';
export const NO_PEBBLE_TOKEN = 'Pebble SDK 未返回校验票据';

export interface Account {
  account_id: string;
  login_type: string;
  username?: string;
  nickname?: string;
  phone_masked?: string;
  last_login_at: string;
  migration_required: boolean;
}

export interface RealNameState {
  status: string;
  retry_allowed: boolean;
  flow_type?: string;
  result_id?: string;
  desc?: string;
  support_contact?: { help_url?: string };
}

export interface LegacyAuth {
  account_id?: string;
  ticket: string;
  device_code: string;
  username: string;
  rcode?: string;
  netbar: string;
}

export interface Session {
  session_id: string;
  account: Account;
  token_expired_at: string;
  realname_state: RealNameState;
  active_game_id: string;
  legacy_auth: LegacyAuth;
}

export interface MigrationNotice {
  required: boolean;
  source: string;
  title: string;
  message: string;
  action_url: string;
}

export interface SignInResult {
  session: Session;
  available_accounts: Account[];
  migration_notice: MigrationNotice;
}

export interface Role {
  game_id: string;
  server_guid: string;
  server_id: string;
  role_id: string;
  role_name: string;
  role_level: string;
}

export interface RoleList {
  game_id: string;
  account_id: string;
  loaded_at: string;
  roles: Role[];
}

type Json = Record<string, unknown>;

export function loginModeOf(type: string): LoginMode {
  if (type === 'phone') return 'phone';
  if (type === 'qq' || type === 'wechat' || type === 'netbar') return 'third_party';
  return 'password';
}

export function loginTypeLabel(type: string): string {
  switch (type) {
    case 'phone':
      return '手机号';
    case 'qq':
      return 'QQ';
    case 'wechat':
      return '微信';
    case 'netbar':
      return '网吧';
    default:
      return '账号密码';
  }
}

/** The first present of nickname, username, masked phone and account id. */
export function accountLabel(account: Account): string {
  return account.nickname || account.username || account.phone_masked || account.account_id;
}

const objectOf = (value: unknown): Json => (value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {});

/** A key's value as text: a text, or a number in decimal; else empty. */
export function keyText(source: unknown, key: string): string {
  const value = objectOf(source)[key];
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

const ACCOUNT_ID_KEYS = ['JUID', 'AccountID', 'AccountId', 'ResultId', 'UserID'];

/** The first non-empty account id of the object, then of its `Data`. */
export function accountIdOf(source: unknown): string {
  for (const holder of [source, objectOf(source).Data]) {
    for (const key of ACCOUNT_ID_KEYS) {
      const id = keyText(holder, key);
      if (id) return id;
    }
  }
  return '';
}

function ticketOf(reply: Json): string {
  return keyText(reply.msg, 'AccessToken') || keyText(reply.msg, 'Token');
}

/** 3 digits, "****", the last 4. */
export function maskPhone(phone: string): string {
  return `${phone.slice(0, 3)}****${phone.slice(-4)}`;
}

function randomUuid(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export const NEW_SIGN_IN_NOTICE: Readonly<MigrationNotice> = Object.freeze({
  required: false,
  source: '',
  title: '登录成功',
  message: '客户端已完成 SDK 登录。',
  action_url: '',
});

function fallbackNickname(type: string): string {
  return type === 'qq' ? 'QQ 用户' : '微信用户';
}

export interface SessionParts {
  loginType: string;
  accountId: string;
  username: string;
  ticket: string;
  sdkAccountId?: string;
  nickname?: string;
  phoneMasked?: string;
}

/** A session and sign-in result from what a sign-in reply gave. */
export function buildSignIn(parts: SessionParts, reply: Json, now: Date = new Date()): SignInResult {
  if (!parts.ticket) throw new Error(NO_TICKET);
  const username = parts.username.trim();
  const account: Account = {
    account_id: parts.accountId,
    login_type: parts.loginType,
    nickname: parts.nickname || username || fallbackNickname(parts.loginType),
    last_login_at: now.toISOString(),
    migration_required: false,
  };
  if (username) account.username = username;
  if (parts.phoneMasked) account.phone_masked = parts.phoneMasked;
  const rcode = keyText(reply, 'rcode');
  const legacy: LegacyAuth = {
    ticket: parts.ticket,
    device_code: keyText(reply, 'device_code'),
    username,
    netbar: keyText(reply, 'netbar') || '0',
  };
  if (parts.sdkAccountId) legacy.account_id = parts.sdkAccountId;
  if (rcode) legacy.rcode = rcode;
  const session: Session = {
    session_id: `sess-local-${randomUuid()}`,
    account,
    token_expired_at: new Date(now.getTime() + 24 * 3600 * 1000).toISOString(),
    realname_state: { status: 'not_required', retry_allowed: true },
    active_game_id: SERVED_GAME_ID,
    legacy_auth: legacy,
  };
  return { session, available_accounts: [account], migration_notice: { ...NEW_SIGN_IN_NOTICE } };
}

/** The reply's account id from `profile`, else `msg`; empty when neither has one. */
function sdkAccountIdOf(reply: Json): string {
  return accountIdOf(reply.profile) || accountIdOf(reply.msg);
}

export function passwordSignIn(reply: Json, form: { username: string }, now?: Date): SignInResult {
  const sdkId = sdkAccountIdOf(reply);
  return buildSignIn(
    {
      loginType: 'password',
      accountId: sdkId || `pwd-${keyText(reply, 'ticket_hash')}`,
      username: form.username,
      ticket: ticketOf(reply),
      sdkAccountId: sdkId || undefined,
    },
    reply,
    now,
  );
}

export function phoneSignIn(reply: Json, form: { phone: string }, now?: Date): SignInResult {
  const sdkId = sdkAccountIdOf(reply);
  const masked = maskPhone(form.phone);
  return buildSignIn(
    {
      loginType: 'phone',
      accountId: sdkId || `phone-${keyText(reply, 'ticket_hash')}`,
      username: form.phone,
      ticket: ticketOf(reply),
      sdkAccountId: sdkId || undefined,
      nickname: masked,
      phoneMasked: masked,
    },
    reply,
    now,
  );
}

export function pebbleSignIn(reply: Json, now?: Date): SignInResult {
  if (!ticketOf(reply)) throw new Error(NO_PEBBLE_TOKEN);
  const loginResult = keyText(reply, 'login_result');
  const parts = loginResult.split('|');
  const accountId = parts[3] ?? '';
  return buildSignIn(
    { loginType: 'pebble', accountId, username: parts[0] ?? '', ticket: loginResult, sdkAccountId: accountId || undefined },
    reply,
    now,
  );
}

export function thirdPartySignIn(reply: Json, provider: string, now?: Date): SignInResult {
  const accountId = accountIdOf(reply.msg) || keyText(reply, 'account_id');
  return buildSignIn(
    { loginType: provider, accountId, username: keyText(reply, 'username'), ticket: keyText(reply, 'ticket'), sdkAccountId: accountId || undefined },
    reply,
    now,
  );
}

/** The role list of a `roles` reply; elements without a server guid or role name are dropped. */
export function roleListOf(reply: Json, gameId: string, accountId: string, now: Date = new Date()): RoleList {
  const items = Array.isArray(reply.msg) ? reply.msg : [];
  const roles: Role[] = [];
  for (const item of items) {
    const serverGuid = keyText(item, 'GUID') || keyText(item, 'guid');
    const roleName = keyText(item, 'RoleName') || keyText(item, 'rolename');
    if (!serverGuid || !roleName) continue;
    roles.push({
      game_id: gameId,
      server_guid: serverGuid,
      server_id: keyText(item, 'GUID'),
      role_id: keyText(item, 'RoleID') || keyText(item, 'roleid'),
      role_name: roleName,
      role_level: keyText(item, 'RoleLevel'),
    });
  }
  return { game_id: gameId, account_id: accountId, loaded_at: now.toISOString(), roles };
}

/**
 * A partner login text as the launch ticket: one holding "|" and no "&" stays;
 * key=value pairs with all of username, time, fcm, uid and token become their
 * values joined by "|"; anything else stays as it is.
 */
export function normalizePebbleTicket(raw: string): string {
  if (raw.includes('|') && !raw.includes('&')) return raw;
  const pairs = new Map<string, string>();
  for (const part of raw.split('&')) {
    const at = part.indexOf('=');
    const key = (at < 0 ? part : part.slice(0, at)).trim().toLowerCase();
    if (!key) continue;
    pairs.set(key, at < 0 ? '' : part.slice(at + 1).trim());
  }
  const keys = ['username', 'time', 'fcm', 'uid', 'token'];
  const values = keys.map((key) => pairs.get(key) ?? '');
  return values.every((value) => value !== '') ? values.join('|') : raw;
}

/** The error code of a QQ/WeChat callback: its first part when it has two or more. */
export function callbackRcode(callback: string): string | undefined {
  const parts = callback
    .split('|')
    .map((part) => part.trim())
    .filter((part) => part !== '');
  return parts.length >= 2 ? parts[0] : undefined;
}

export function callSdk(operation: string, payload: Json): Promise<Json> {
  return invoke('legacy_sdk_call', { requestData: { operation, payload } }).then((reply) => objectOf(reply));
}

export function newIdempotencyKey(prefix: string): string {
  return `${prefix}-${Date.now()}`;
}

export const sdkClient = {
  async password(request: Json & { username: string }) {
    return passwordSignIn(await callSdk('password', request), request);
  },
  async phone(request: Json & { phone: string }) {
    return phoneSignIn(await callSdk('phone', request), request);
  },
  async loginPebble(request: Json) {
    return pebbleSignIn(await callSdk('pebble', request));
  },
  async thirdParty(request: Json & { provider: string }) {
    return thirdPartySignIn(await callSdk('third-party', request), request.provider);
  },
  async sms(request: Json & { phone: string }) {
    await callSdk('sms', request);
    return { request_id: `sms-${Date.now()}`, masked_phone: maskPhone(request.phone), cooldown_seconds: 60, captcha_required: false };
  },
  async snsUrl(request: { provider: string; device_code: string; inner_source: string }) {
    const reply = await callSdk('sns-url', request);
    return { url: keyText(reply, 'url'), provider: request.provider };
  },
  async roles(request: { game_id: string; account_id: string }) {
    return roleListOf(await callSdk('roles', request), request.game_id, request.account_id);
  },
  async assistUrl(kind: string) {
    return keyText(await callSdk('assist-url', { kind }), 'url');
  },
};

// The partner SDK's local port, for the launch requests of the home view.
let partnerPort: string | undefined;

/** Keeps the port of an `sdk_pebble_login` reply when it is all digits and not "0". */
export function rememberPartnerPort(port: unknown): void {
  const text = (typeof port === 'number' ? String(port) : typeof port === 'string' ? port : '').trim();
  if (/^\d+$/.test(text) && text !== '0') partnerPort = text;
}

export function partnerLaunchPort(): string | undefined {
  return partnerPort;
}
