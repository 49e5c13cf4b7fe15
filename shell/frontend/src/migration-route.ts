// The migration route: when an account still has to be migrated, and the
// address of the migration page with its query.
import type { Account, MigrationNotice } from './auth/sdk-client';

export const MIGRATION_SOURCE_LABELS: Record<string, string> = {
  password: '账号密码',
  phone: '手机号',
  qq: 'QQ',
  wechat: '微信',
  netbar: '网吧',
};

export const MIGRATION_REASON_LABELS: Record<string, string> = {
  login: '登录后触发',
  switch: '切换账号后触发',
  restore: '恢复会话后触发',
};

export function migrationSourceLabel(source: string): string {
  return MIGRATION_SOURCE_LABELS[source] ?? '平台账号';
}

export function migrationReasonLabel(reason: string): string {
  return MIGRATION_REASON_LABELS[reason] ?? '手动查看';
}

export function isMigrationRequired(notice?: Pick<MigrationNotice, 'required'> | null, account?: Pick<Account, 'migration_required'> | null): boolean {
  return notice?.required === true || account?.migration_required === true;
}

/** "&" when the base already holds a query, else "?", then the query; the base alone without one. */
export function withQuery(base: string, entries: Array<[string, string | undefined]>): string {
  const query = new URLSearchParams();
  for (const [key, value] of entries) if (value !== undefined && value !== '') query.append(key, value);
  const text = query.toString();
  if (!text) return base;
  return `${base}${base.includes('?') ? '&' : '?'}${text}`;
}

export interface MigrationRouteInput {
  notice?: Partial<MigrationNotice> | null;
  account?: Pick<Account, 'account_id' | 'login_type'> | null;
  source?: string;
  reason?: string;
  returnTo?: string;
}

export function buildMigrationRoute({ notice, account, source, reason, returnTo }: MigrationRouteInput): string {
  const type = account?.login_type ?? '';
  const base = notice?.action_url || (type === 'qq' || type === 'wechat' || type === 'netbar' ? `/migration/${type}` : '/migration');
  return withQuery(base, [
    ['accountId', account?.account_id],
    ['source', source || type || undefined],
    ['reason', reason],
    ['returnTo', returnTo],
  ]);
}
