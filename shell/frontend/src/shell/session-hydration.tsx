// The active session of the frame: every published sign-in, the stored
// session once per page (with the resume of a remembered sign-in), and the
// roles of whichever session is active.
import { useEffect } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useAppShellDispatch, useAppShellState } from '../app-shell-store/store';
import { activeSessionOf, targetAfterSignIn } from '../auth/navigation';
import type { Session } from '../auth/sdk-client';
import { SERVED_GAME_ID } from '../platform/served-game';
import { useSharedApi } from '../platform/shared-api-context';
import { isLoginPath } from './routes';

export const MIGRATION_NOTICE_FALLBACK = '当前账号仍需完成迁移绑定，请先查看迁移引导。';

// Once per page (StrictMode runs effects twice).
let restoreStarted = false;

export function resetSessionHydrationForTests(): void {
  restoreStarted = false;
}

export function SessionHydration() {
  const api = useSharedApi();
  const dispatch = useAppShellDispatch();
  const navigate = useNavigate();
  const location = useLocation();
  const { activeSession } = useAppShellState();

  useEffect(
    () =>
      api.bridge.subscribeSessionChanged((payload) => {
        dispatch({ type: 'session/hydrated', session: activeSessionOf(payload as Session, false) });
      }),
    [api, dispatch],
  );

  useEffect(() => {
    if (restoreStarted) return;
    restoreStarted = true;
    const startPath = location.pathname;
    void (async () => {
      const record = await api.auth.restoreSession().catch(() => null);
      if (!record) return;
      dispatch({ type: 'session/hydrated', session: activeSessionOf(record.session, true) });
      const notice = record.migration_notice;
      if (notice?.required) {
        dispatch({
          type: 'notice/push',
          notice: { id: `migration-${record.session.account.account_id}`, tone: 'warning', message: notice.message || MIGRATION_NOTICE_FALLBACK },
        });
      }
      const current = typeof window !== 'undefined' ? window.location.pathname : startPath;
      if (record.auto_resume === true && isLoginPath(current)) {
        navigate(targetAfterSignIn(record.session, notice, 'restore'), { replace: true });
      }
    })();
    // The restore looks at the path only once, when it ends.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, dispatch, navigate]);

  useEffect(() => {
    const raw = activeSession?.rawSession as Session | undefined;
    if (!raw) return;
    if (raw.account?.login_type === 'pebble') {
      dispatch({ type: 'roles/hydrated', gameId: SERVED_GAME_ID, roles: [] });
      return;
    }
    const accountId = (raw.legacy_auth?.account_id ?? '').trim();
    if (!accountId) return;
    let live = true;
    api.catalog.listRoles({ game_id: SERVED_GAME_ID, account_id: accountId }).then(
      (list) => {
        if (live) dispatch({ type: 'roles/hydrated', gameId: list.game_id, roles: list.roles });
      },
      (error) => {
        console.warn('[vornw-catalog] role sync failed', error);
        if (live) dispatch({ type: 'roles/hydrated', gameId: SERVED_GAME_ID, roles: [] });
      },
    );
    return () => {
      live = false;
    };
  }, [api, dispatch, activeSession]);

  return null;
}
