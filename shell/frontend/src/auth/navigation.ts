// Where a sign-in or a restored session leads: the real-name page when the
// state asks for it, else the migration page when the account must migrate,
// else the home view.
import { buildMigrationRoute, isMigrationRequired } from '../migration-route';
import { buildRealNameRoute, isRealNameRequired } from '../realname-route';
import { accountLabel, type MigrationNotice, type Session } from './sdk-client';
import type { ActiveSession } from '../app-shell-store/store';

export function targetAfterSignIn(session: Session, notice: MigrationNotice | undefined, reason: 'login' | 'restore'): string {
  const account = session.account;
  const target = isMigrationRequired(notice, account)
    ? buildMigrationRoute({ notice, account, reason, returnTo: '/home' })
    : '/home';
  if (isRealNameRequired(session.realname_state)) {
    return buildRealNameRoute({ state: session.realname_state, reason, returnTo: target });
  }
  return target;
}

export function activeSessionOf(session: Session, restoredFromStorage: boolean): ActiveSession {
  return {
    accountId: session.account.account_id,
    sessionId: session.session_id,
    accountLabel: accountLabel(session.account),
    loginType: session.account.login_type,
    realNameStatus: session.realname_state?.status,
    realNameFlow: session.realname_state?.flow_type,
    tokenExpiredAt: session.token_expired_at,
    restoredFromStorage,
    rawSession: session,
  };
}
