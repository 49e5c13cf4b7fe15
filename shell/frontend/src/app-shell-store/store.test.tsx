import { describe, expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
import { useEffect, type Dispatch } from 'react';
import {
  AppShellStoreProvider,
  appShellReducer,
  initialAppShellState,
  useAppShellDispatch,
  useAppShellNotices,
  useAppShellRoute,
  useAppShellState,
  type AppShellAction,
  type AppShellState,
  type Notice,
} from './store';

const notice = (id: string): Notice => ({ id, tone: 'info', message: id });
const session = { accountId: 'a1', sessionId: 's1', accountLabel: 'A', loginType: 'password', restoredFromStorage: false };

function run(actions: AppShellAction[], from: AppShellState = initialAppShellState) {
  return actions.reduce(appShellReducer, from);
}

describe('application-shell reducer', () => {
  it.each([
    ['a path below /login clears the notices', '/login/qr', 0],
    ['/login itself clears the notices', '/login', 0],
    ['a path that only begins with the letters keeps them', '/loginx', 2],
    ['another path keeps them', '/settings', 2],
  ])('route change: %s', (_, path, kept) => {
    const state = run([
      { type: 'route/changed', path: '/home', title: '首页' },
      { type: 'notice/push', notice: notice('n1') },
      { type: 'notice/push', notice: notice('n2') },
      { type: 'route/changed', path, title: 't' },
    ]);
    expect(state.notices).toHaveLength(kept);
    expect(state).toMatchObject({ currentPath: path, currentTitle: 't', lastVisitedPath: '/home', navigationReady: true });
  });

  it('puts a new notice first and keeps three; dismiss removes by id', () => {
    const pushed = run(['a', 'b', 'c', 'd'].map((id) => ({ type: 'notice/push', notice: notice(id) }) as AppShellAction));
    expect(pushed.notices.map((n) => n.id)).toEqual(['d', 'c', 'b']);
    expect(run([{ type: 'notice/dismiss', id: 'c' }], pushed).notices.map((n) => n.id)).toEqual(['d', 'b']);
  });

  it('a session change empties the roles; roles are kept per game', () => {
    const withRoles = run([
      { type: 'session/hydrated', session },
      { type: 'roles/hydrated', gameId: '82', roles: [{ role_id: 'r' }] },
      { type: 'roles/hydrated', gameId: '90', roles: [] },
    ]);
    expect(withRoles.rolesByGameId).toEqual({ '82': [{ role_id: 'r' }], '90': [] });
    expect(run([{ type: 'session/hydrated', session: { ...session, accountId: 'a2' } }], withRoles).rolesByGameId).toEqual({});
    expect(run([{ type: 'session/cleared' }], withRoles)).toMatchObject({ activeSession: null, rolesByGameId: {} });
  });

  it('leaves the state unchanged for an unknown action', () => {
    const state = run([{ type: 'notice/push', notice: notice('x') }]);
    expect(appShellReducer(state, { type: 'nothing' } as unknown as AppShellAction)).toBe(state);
  });
});

describe('application-shell hooks', () => {
  it.each([
    ['useAppShellState', useAppShellState],
    ['useAppShellRoute', useAppShellRoute],
    ['useAppShellNotices', useAppShellNotices],
    ['useAppShellDispatch', useAppShellDispatch],
  ])('%s fails outside the provider with its own message', (name, hook) => {
    function Probe() {
      hook();
      return null;
    }
    const quiet = console.error;
    console.error = () => undefined;
    try {
      expect(() => render(<Probe />)).toThrow(`${name} must be used inside AppShellStoreProvider`);
    } finally {
      console.error = quiet;
    }
  });
});

describe('application-shell provider', () => {
  it('re-renders only the readers of the part an action changes', () => {
    const renders = { state: 0, route: 0, notices: 0 };
    const seen: { path?: string; notices?: number; session?: string } = {};
    let dispatch: Dispatch<AppShellAction> = () => undefined;
    function StateReader() {
      seen.session = useAppShellState().activeSession?.accountId;
      renders.state++;
      return null;
    }
    function RouteReader() {
      seen.path = useAppShellRoute().currentPath;
      renders.route++;
      return null;
    }
    function NoticesReader() {
      seen.notices = useAppShellNotices().length;
      renders.notices++;
      return null;
    }
    function Dispatcher() {
      const value = useAppShellDispatch();
      useEffect(() => void (dispatch = value), [value]);
      return null;
    }
    render(
      <AppShellStoreProvider>
        <Dispatcher />
        <StateReader />
        <RouteReader />
        <NoticesReader />
      </AppShellStoreProvider>,
    );
    const step = (action: AppShellAction, expected: typeof renders) => {
      act(() => dispatch(action));
      expect(renders).toEqual(expected);
    };
    expect(renders).toEqual({ state: 1, route: 1, notices: 1 });
    step({ type: 'route/changed', path: '/home', title: '首页' }, { state: 1, route: 2, notices: 1 });
    step({ type: 'notice/push', notice: notice('n1') }, { state: 1, route: 2, notices: 2 });
    step({ type: 'session/hydrated', session }, { state: 2, route: 2, notices: 2 });
    // A route below /login also clears the notices.
    step({ type: 'route/changed', path: '/login', title: '登录' }, { state: 2, route: 3, notices: 3 });
    expect(seen).toEqual({ path: '/login', notices: 0, session: 'a1' });
  });
});
