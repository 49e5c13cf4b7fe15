// The route table of the main window. Pages load on demand; while a page's
// code loads nothing stands in its place.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { matchPath } from 'react-router';

export interface RouteRecord {
  path: string;
  title: string;
  summary: string;
  navigation: false;
  page: LazyExoticComponent<ComponentType>;
}

/** A loader that starts its import once; later calls share the first promise. */
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let started: Promise<T> | undefined;
  return () => (started ??= load());
}

const loadLoginPage = loadOnce(() => import('../pages/login'));
const loadMigrationPage = loadOnce(() => import('../pages/migration'));
const loadRealNamePage = loadOnce(() => import('../pages/realname'));
const loadHomePage = loadOnce(() => import('../pages/home'));
const LoginPage = lazy(loadLoginPage);
const MigrationPage = lazy(loadMigrationPage);
const RealNamePage = lazy(loadRealNamePage);
const HomePage = lazy(loadHomePage);
const PAGE_CODE = new Map<RouteRecord['page'], () => Promise<unknown>>([
  [LoginPage, loadLoginPage],
  [MigrationPage, loadMigrationPage],
  [RealNamePage, loadRealNamePage],
  [HomePage, loadHomePage],
]);

const record = (path: string, title: string, summary: string, page: RouteRecord['page']): RouteRecord => ({
  path,
  title,
  summary,
  navigation: false,
  page,
});

export const ROUTES: RouteRecord[] = [
  record('/login', '登录', '账号密码、手机号和会话恢复入口', LoginPage),
  record('/login/phone', '手机登录', '手机号、验证码与风控补充入口', LoginPage),
  record('/login/qr', '二维码登录', '二维码入口、第三方扫码与 Web 容器挂载位', LoginPage),
  record('/migration', '迁移引导', '账号迁移提示、引导步骤和回跳入口', MigrationPage),
  record('/migration/:provider', '迁移引导', '按来源账号展示迁移提示与指引', MigrationPage),
  record('/realname', '实名认证', '实名状态、表单 schema 和回跳入口', RealNamePage),
  record('/realname/:flow', '实名认证', '按实名模板渲染的统一实名页', RealNamePage),
  record('/home', '首页', '官网主界面', HomePage),
];

/** Paths that are replaced by another in the history. */
export const REDIRECTS: Array<{ path: string; to: string }> = [
  { path: '/', to: '/login' },
  // The main window opens the page file itself: the root path by another name.
  { path: '/index.html', to: '/login' },
  { path: '/games/*', to: '/home' },
  { path: '/downloads', to: '/home' },
  { path: '/settings/*', to: '/home' },
  { path: '/diagnostics', to: '/home' },
];

/** True for a path that a redirect replaces. */
export function isRedirected(pathname: string): boolean {
  return REDIRECTS.some(({ path }) => matchPath({ path, end: true }, pathname) !== null);
}

/** The path a redirect gives for `pathname`, else the path itself. */
export function redirectedPath(pathname: string): string {
  return REDIRECTS.find(({ path }) => matchPath({ path, end: true }, pathname) !== null)?.to ?? pathname;
}

/**
 * Starts loading the code of the page that `pathname` shows (after its
 * redirect), so that it arrives while the start-up still runs; the page's
 * `lazy` takes the same import. The path it loaded for.
 */
export function preloadPageCode(pathname: string): string {
  const path = redirectedPath(pathname);
  const route = ROUTES.find((candidate) => matchPath({ path: candidate.path, end: true }, path));
  if (route) void PAGE_CODE.get(route.page)?.().catch(() => undefined);
  return path;
}

export const UNKNOWN_TITLE = '未知页面';

/** The title of the route that matches the whole path. */
export function routeTitle(pathname: string): string {
  return ROUTES.find((route) => matchPath({ path: route.path, end: true }, pathname))?.title ?? UNKNOWN_TITLE;
}

export function isLoginPath(pathname: string): boolean {
  return pathname === '/login' || pathname.startsWith('/login/');
}

export type LayoutKind = 'sign-in' | 'launcher' | 'framed';

export function layoutOf(pathname: string): LayoutKind {
  if (pathname.startsWith('/login')) return 'sign-in';
  if (pathname.startsWith('/migration') || pathname.startsWith('/realname')) return 'framed';
  return 'launcher';
}
