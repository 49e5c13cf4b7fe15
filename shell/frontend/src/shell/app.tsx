// The application frame: router, store, shared API, error boundary, the
// three layouts, the route bookkeeping and the window profile.
import { Suspense, useEffect, type ReactNode } from 'react';
import { BrowserRouter, Navigate, Outlet, Route, Routes, useLocation, useNavigate } from 'react-router';
import { AppShellStoreProvider, useAppShellDispatch } from '../app-shell-store/store';
import { Button, EmptyState } from '../app-shell-store/ui-kit';
import { invoke, isDesktopHost } from '../host/core';
import { SharedApiProvider } from '../platform/shared-api-context';
import { addresses } from '../settings';
import { CloseDialogHost, ConfirmDialogHost } from './dialogs';
import { ShellErrorBoundary } from './error-boundary';
// Before the router first moves and the file log wraps the history: every move replaces.
import './replace-history';
import { dragRegionProps, minimizeMainWindow, requestMainWindowClose, showMainWindowOnce } from './frame';
import { NoticeStack } from './notices';
import { followPageZoom } from './page-zoom';
import { SessionHydration } from './session-hydration';
import { PAGE_CODE, REDIRECTS, ROUTES, isLoginPath, isRedirected, layoutOf, pagePart, redirectedPath, routeTitle, splitComponent, type SplitComponent } from './routes';
import { VIEW_CODE, type ViewPart } from './view-code';

const launcherDock = splitComponent(VIEW_CODE.launcherDock);
const homeSideActions = splitComponent(VIEW_CODE.homeSideActions);
const homeReadyTasks = splitComponent(() => VIEW_CODE.legacyInstall().then((module) => ({ default: module.HomeReadyTasks })));
const LauncherDock = launcherDock.Component;
const HomeSideActions = homeSideActions.Component;
const HomeReadyTasks = homeReadyTasks.Component;

const VIEW_PARTS: Record<ViewPart, SplitComponent> = {
  ...PAGE_CODE,
  launcherDock,
  homeSideActions,
  legacyInstall: homeReadyTasks,
};

/**
 * The pieces that the first view of `pathname` shows: its page (after the
 * path's redirect) and, in the launcher layout, the dock, the home-ready tasks
 * and on the home view its side actions.
 */
export function viewParts(pathname: string): ViewPart[] {
  const path = redirectedPath(pathname);
  const page = pagePart(path);
  const parts: ViewPart[] = page ? [page] : [];
  if (layoutOf(path) === 'launcher') parts.push('launcherDock', 'legacyInstall', ...(path === '/home' ? (['homeSideActions'] as const) : []));
  return parts;
}

/**
 * Starts loading the code the first view of `pathname` shows before the
 * start-up renders it. Resolves when all of it has arrived (or failed: what
 * failed reports it when it renders), so that the first render holds the
 * whole view: the page, the dock and the home-ready tasks mount in one
 * commit, in the layout's order, the dock's first reads before the tasks' own.
 */
export function preloadViewCode(pathname: string): Promise<void> {
  return Promise.all(viewParts(pathname).map((part) => VIEW_PARTS[part].load().catch(() => undefined))).then(() => undefined);
}

export type WindowProfile = 'login' | 'shell';

// Kept for the page, not the component: StrictMode runs effects twice.
let appliedProfile: WindowProfile | null = null;

export function profileOf(pathname: string): WindowProfile {
  return isLoginPath(pathname) ? 'login' : 'shell';
}

function RouteBookkeeping() {
  const { pathname } = useLocation();
  const dispatch = useAppShellDispatch();
  useEffect(() => {
    dispatch({ type: 'route/changed', path: pathname, title: routeTitle(pathname) });
    // A path that is about to be replaced (the root path) does not size the window.
    if (isRedirected(pathname)) return;
    const profile = profileOf(pathname);
    followPageZoom(profile);
    if (isDesktopHost() && appliedProfile !== profile) {
      appliedProfile = profile;
      void invoke('apply_main_window_profile', { profile });
    }
  }, [pathname, dispatch]);
  return null;
}

function RevealWindow() {
  useEffect(() => {
    void showMainWindowOnce();
  }, []);
  return null;
}

function SignInLayout() {
  const className = isDesktopHost() ? 'auth-route-layout auth-route-layout--desktop-host' : 'auth-route-layout';
  return (
    <div className={className}>
      <RevealWindow />
      <NoticeStack visible={false} />
      <Outlet />
    </div>
  );
}

function LauncherLayout() {
  const { pathname } = useLocation();
  return (
    <div className="launcher-layout">
      <RevealWindow />
      {isDesktopHost() ? (
        <div className="launcher-chrome-caption">
          <div className="launcher-chrome-drag" {...dragRegionProps()}>
            <span className="launcher-chrome-title">沃恩拉力网</span>
          </div>
          <div className="launcher-chrome-actions">
            <button type="button" className="launcher-chrome-button" title="最小化到任务栏" aria-label="最小化到任务栏" onClick={() => void minimizeMainWindow()}>
              –
            </button>
            <button type="button" className="launcher-chrome-button" title="关闭" aria-label="关闭" onClick={() => void requestMainWindowClose()}>
              ×
            </button>
          </div>
        </div>
      ) : null}
      <NoticeStack visible={false} />
      <Outlet />
      {/* Boundaries of their own, so that each one's code loads at once. */}
      <Suspense fallback={null}>{pathname === '/home' ? <HomeSideActions /> : null}</Suspense>
      <Suspense fallback={null}>
        <LauncherDock />
      </Suspense>
      <Suspense fallback={null}>
        <HomeReadyTasks />
      </Suspense>
    </div>
  );
}

function FramedLayout() {
  const drag = isDesktopHost() ? dragRegionProps() : {};
  return (
    <div className="framed-layout">
      <RevealWindow />
      <div className="qt-titlebar" {...drag}>
        <a className="qt-titlebar-link" href={addresses().officialSite} target="_blank" rel="noreferrer">
          官方网站
        </a>
        <div className="qt-titlebar-actions">
          <button type="button" title="最小化" aria-label="最小化" onClick={() => void minimizeMainWindow()}>
            –
          </button>
          <button type="button" title="关闭" aria-label="关闭" onClick={() => void requestMainWindowClose()}>
            ×
          </button>
        </div>
      </div>
      <NoticeStack visible />
      <Outlet />
    </div>
  );
}

function ShellLayout() {
  const { pathname } = useLocation();
  // A path that a redirect replaces is drawn in the layout of the page it goes to.
  switch (layoutOf(redirectedPath(pathname))) {
    case 'sign-in':
      return <SignInLayout />;
    case 'framed':
      return <FramedLayout />;
    default:
      return <LauncherLayout />;
  }
}

function NotFoundPage() {
  const navigate = useNavigate();
  return (
    <EmptyState
      eyebrow="404"
      title="页面尚未接入"
      description="当前路由未命中 App Shell 配置，请返回首页或继续补充路由定义。"
      action={<Button onClick={() => navigate('/home')}>回到首页</Button>}
    />
  );
}

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<ShellLayout />}>
        {ROUTES.map(({ path, page: Page }) => (
          <Route
            key={path}
            path={path}
            element={
              <Suspense fallback={null}>
                <Page />
              </Suspense>
            }
          />
        ))}
        {REDIRECTS.map(({ path, to }) => (
          <Route key={path} path={path} element={<Navigate to={to} replace />} />
        ))}
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}

export function ShellTree({ children }: { children?: ReactNode }) {
  return (
    <AppShellStoreProvider>
      <SharedApiProvider>
        <ShellErrorBoundary>
          <RouteBookkeeping />
          <SessionHydration />
          {children ?? <AppRoutes />}
          <CloseDialogHost />
          <ConfirmDialogHost />
        </ShellErrorBoundary>
      </SharedApiProvider>
    </AppShellStoreProvider>
  );
}

export function App() {
  return (
    <BrowserRouter>
      <ShellTree />
    </BrowserRouter>
  );
}
