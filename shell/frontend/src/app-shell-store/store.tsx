// The application-shell store: route, notices, active session and roles.
import { createContext, useContext, useMemo, useReducer, type Dispatch, type ReactNode } from 'react';

export type NoticeTone = 'info' | 'success' | 'warning' | 'error';

export interface Notice {
  id: string;
  tone: NoticeTone;
  title?: string;
  message: string;
}

export interface ActiveSession {
  accountId: string;
  sessionId: string;
  accountLabel: string;
  loginType: string;
  realNameStatus?: string;
  realNameFlow?: string;
  tokenExpiredAt?: string;
  restoredFromStorage: boolean;
  rawSession?: unknown;
}

export interface AppShellState {
  currentPath: string;
  currentTitle: string;
  lastVisitedPath: string;
  navigationReady: boolean;
  notices: Notice[];
  activeSession: ActiveSession | null;
  rolesByGameId: Record<string, unknown[]>;
}

export type AppShellAction =
  | { type: 'route/changed'; path: string; title: string }
  | { type: 'notice/push'; notice: Notice }
  | { type: 'notice/dismiss'; id: string }
  | { type: 'session/hydrated'; session: ActiveSession }
  | { type: 'session/cleared' }
  | { type: 'roles/hydrated'; gameId: string; roles: unknown[] };

export const MAX_NOTICES = 3;

export const initialAppShellState: AppShellState = {
  currentPath: '/login',
  currentTitle: '登录',
  lastVisitedPath: '/login',
  navigationReady: false,
  notices: [],
  activeSession: null,
  rolesByGameId: {},
};

function isLoginPath(path: string): boolean {
  return path === '/login' || path.startsWith('/login/');
}

export function appShellReducer(state: AppShellState, action: AppShellAction): AppShellState {
  switch (action.type) {
    case 'route/changed':
      return {
        ...state,
        currentPath: action.path,
        currentTitle: action.title,
        lastVisitedPath: state.currentPath,
        navigationReady: true,
        notices: isLoginPath(action.path) ? [] : state.notices,
      };
    case 'notice/push':
      return { ...state, notices: [action.notice, ...state.notices].slice(0, MAX_NOTICES) };
    case 'notice/dismiss':
      return { ...state, notices: state.notices.filter((notice) => notice.id !== action.id) };
    case 'session/hydrated':
      return { ...state, activeSession: action.session, rolesByGameId: {} };
    case 'session/cleared':
      return { ...state, activeSession: null, rolesByGameId: {} };
    case 'roles/hydrated':
      return { ...state, rolesByGameId: { ...state.rolesByGameId, [action.gameId]: action.roles } };
    default:
      return state;
  }
}

/** The route as the frame last saw it; read through useAppShellRoute. */
export type ShellRoute = Pick<AppShellState, 'currentPath' | 'currentTitle' | 'lastVisitedPath' | 'navigationReady'>;
/** The session and its roles; read through useAppShellState. */
export type ShellView = Pick<AppShellState, 'activeSession' | 'rolesByGameId'>;

// Each part of the state in a context of its own, so that a route change (one
// on every navigation, the first right after the first commit) re-renders
// only the readers of the route, and a notice only the notice stack.
const StateContext = createContext<ShellView | null>(null);
const RouteContext = createContext<ShellRoute | null>(null);
const NoticesContext = createContext<Notice[] | null>(null);
const DispatchContext = createContext<Dispatch<AppShellAction> | null>(null);

export function AppShellStoreProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(appShellReducer, initialAppShellState);
  const { notices, activeSession, rolesByGameId, currentPath, currentTitle, lastVisitedPath, navigationReady } = state;
  const view = useMemo(() => ({ activeSession, rolesByGameId }), [activeSession, rolesByGameId]);
  const route = useMemo(
    () => ({ currentPath, currentTitle, lastVisitedPath, navigationReady }),
    [currentPath, currentTitle, lastVisitedPath, navigationReady],
  );
  return (
    <DispatchContext.Provider value={dispatch}>
      <StateContext.Provider value={view}>
        <RouteContext.Provider value={route}>
          <NoticesContext.Provider value={notices}>{children}</NoticesContext.Provider>
        </RouteContext.Provider>
      </StateContext.Provider>
    </DispatchContext.Provider>
  );
}

function required<T>(value: T | null, message: string): T {
  if (value === null) throw new Error(message);
  return value;
}

export function useAppShellState(): ShellView {
  return required(useContext(StateContext), 'useAppShellState must be used inside AppShellStoreProvider');
}

export function useAppShellRoute(): ShellRoute {
  return required(useContext(RouteContext), 'useAppShellRoute must be used inside AppShellStoreProvider');
}

export function useAppShellNotices(): Notice[] {
  return required(useContext(NoticesContext), 'useAppShellNotices must be used inside AppShellStoreProvider');
}

export function useAppShellDispatch(): Dispatch<AppShellAction> {
  return required(useContext(DispatchContext), 'useAppShellDispatch must be used inside AppShellStoreProvider');
}
