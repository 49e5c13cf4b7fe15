// The route table of the main window. Pages load on demand; while a page's
// code loads nothing stands in its place.
import { lazy, useState, type ComponentType } from 'react';
import { matchPath } from 'react-router';
import { PAGE_CODE, PAGE_PATHS, REDIRECTS, loadOnce, loadedPage, type PageName } from './page-code';

export { REDIRECTS, loadOnce };

export interface RouteRecord {
  path: string;
  title: string;
  summary: string;
  navigation: false;
  page: ComponentType;
}

/**
 * A page component that shows the page's code: at once where the code is
 * there when the page mounts (the start-up waits for the opened page's code),
 * else once it has loaded. The choice is made once per mount, so the page
 * never changes its type under React.
 */
function pageComponent(name: PageName): ComponentType {
  const Lazy = lazy(PAGE_CODE[name]);
  return function Page() {
    const [Shown] = useState<ComponentType>(() => loadedPage(name) ?? Lazy);
    return <Shown />;
  };
}

const PAGES = Object.fromEntries((Object.keys(PAGE_CODE) as PageName[]).map((name) => [name, pageComponent(name)])) as Record<PageName, ComponentType>;
const pageAt = (path: string) => PAGES[PAGE_PATHS.find(([pattern]) => pattern === path)![1]];

const record = (path: string, title: string, summary: string): RouteRecord => ({
  path,
  title,
  summary,
  navigation: false,
  page: pageAt(path),
});

export const ROUTES: RouteRecord[] = [
  record('/login', '登录', '账号密码、手机号和会话恢复入口'),
  record('/login/phone', '手机登录', '手机号、验证码与风控补充入口'),
  record('/login/qr', '二维码登录', '二维码入口、第三方扫码与 Web 容器挂载位'),
  record('/migration', '迁移引导', '账号迁移提示、引导步骤和回跳入口'),
  record('/migration/:provider', '迁移引导', '按来源账号展示迁移提示与指引'),
  record('/realname', '实名认证', '实名状态、表单 schema 和回跳入口'),
  record('/realname/:flow', '实名认证', '按实名模板渲染的统一实名页'),
  record('/home', '首页', '官网主界面'),
];

/** True for a path that a redirect replaces. */
export function isRedirected(pathname: string): boolean {
  return REDIRECTS.some(({ path }) => matchPath({ path, end: true }, pathname) !== null);
}

/** The path a redirect gives for `pathname`, else the path itself. */
export function redirectedPath(pathname: string): string {
  return REDIRECTS.find(({ path }) => matchPath({ path, end: true }, pathname) !== null)?.to ?? pathname;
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
