// The route table of the main window. Each page comes through a loader (the
// framed views' pages load on demand); while a page's code loads nothing
// stands in its place.
import { createElement, lazy, type ComponentType } from 'react';
import { matchPath } from 'react-router';
import { VIEW_CODE, loadOnce, type ViewPart } from './view-code';

export interface RouteRecord {
  path: string;
  title: string;
  summary: string;
  navigation: false;
  page: ComponentType;
}

export interface SplitComponent {
  /** Renders the module's component: at once when its code has arrived, else through `lazy`. */
  Component: ComponentType;
  /** Starts the import once; resolves when the component can render at once. */
  load: () => Promise<unknown>;
}

/**
 * A component whose code comes through a dynamic import. Unlike a bare
 * `lazy`, once the import has resolved (say, before the first render) it renders in
 * the same pass as its parent: a `lazy` always suspends on its first render,
 * and React holds the reveal of suspended content back for a while after
 * committing a fallback, so the first frame would show an empty place.
 */
export function splitComponent(load: () => Promise<{ default: ComponentType }>): SplitComponent {
  let loaded: ComponentType | undefined;
  const loadCode = loadOnce(() =>
    load().then((module) => {
      loaded = module.default;
      return module;
    }),
  );
  const Lazy = lazy(loadCode);
  function Split(props: object) {
    return createElement(loaded ?? Lazy, props);
  }
  return { Component: Split, load: loadCode };
}

/** The pages, each with code of its own. */
export const PAGE_CODE = {
  login: splitComponent(VIEW_CODE.login),
  migration: splitComponent(VIEW_CODE.migration),
  realName: splitComponent(VIEW_CODE.realName),
  home: splitComponent(VIEW_CODE.home),
} satisfies Partial<Record<ViewPart, SplitComponent>>;
const LoginPage = PAGE_CODE.login.Component;
const MigrationPage = PAGE_CODE.migration.Component;
const RealNamePage = PAGE_CODE.realName.Component;
const HomePage = PAGE_CODE.home.Component;
const PAGE_PARTS = new Map<RouteRecord['page'], keyof typeof PAGE_CODE>(
  (Object.keys(PAGE_CODE) as Array<keyof typeof PAGE_CODE>).map((part) => [PAGE_CODE[part].Component, part]),
);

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

/** The page that the exact path `path` shows (no redirect applied), if a route has one. */
export function pagePart(path: string): keyof typeof PAGE_CODE | undefined {
  const route = ROUTES.find((candidate) => matchPath({ path: candidate.path, end: true }, path));
  return route ? PAGE_PARTS.get(route.page) : undefined;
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
