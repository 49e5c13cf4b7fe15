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

const LoginPage = lazy(() => import('../pages/login'));
const MigrationPage = lazy(() => import('../pages/migration'));
const RealNamePage = lazy(() => import('../pages/realname'));
const HomePage = lazy(() => import('../pages/home'));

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
