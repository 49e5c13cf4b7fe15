// The pages' code, each page a script module of its own loaded once on
// demand, and which page a path opens. This module imports no other at run
// time: it sits with the module loader, which is set up before the
// application's own modules, so that the opened path's page can be asked for
// while they still are.
import type { ComponentType } from 'react';

export type PageModule = { default: ComponentType };
export type PageName = 'sign-in' | 'migration' | 'realname' | 'home';

/** A loader that starts its import once; later calls share the first promise. */
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let started: Promise<T> | undefined;
  return () => (started ??= load());
}

const loaded: Partial<Record<PageName, ComponentType>> = {};
const pageLoader = (name: PageName, load: () => Promise<PageModule>) =>
  loadOnce(() => load().then((module) => ((loaded[name] = module.default), module)));

export const PAGE_CODE: Record<PageName, () => Promise<PageModule>> = {
  'sign-in': pageLoader('sign-in', () => import('../pages/AuthPage')),
  migration: pageLoader('migration', () => import('../pages/MigrationPage')),
  realname: pageLoader('realname', () => import('../pages/RealNamePage')),
  home: pageLoader('home', () => import('../pages/HomePage')),
};

/** The page's component once its code has loaded. */
export function loadedPage(name: PageName): ComponentType | undefined {
  return loaded[name];
}

/** The routed paths and the page of each. */
export const PAGE_PATHS: ReadonlyArray<readonly [string, PageName]> = [
  ['/login', 'sign-in'],
  ['/login/phone', 'sign-in'],
  ['/login/qr', 'sign-in'],
  ['/migration', 'migration'],
  ['/migration/:provider', 'migration'],
  ['/realname', 'realname'],
  ['/realname/:flow', 'realname'],
  ['/home', 'home'],
];

/** Paths that are replaced by another in the history. */
export const REDIRECTS: ReadonlyArray<{ path: string; to: string }> = [
  { path: '/', to: '/login' },
  // The main window opens the page file itself: the root path by another name.
  { path: '/index.html', to: '/login' },
  { path: '/games/*', to: '/home' },
  { path: '/downloads', to: '/home' },
  { path: '/settings/*', to: '/home' },
  { path: '/diagnostics', to: '/home' },
];

// The router's reading of a pattern, for the early start only: segments
// compared without case, ":name" one segment, a last "*" any rest, a
// trailing slash ignored.
function matches(pattern: string, pathname: string): boolean {
  const want = pattern.split('/').filter(Boolean);
  const have = pathname.split('/').filter(Boolean);
  for (let i = 0; i < want.length; i++) {
    if (want[i] === '*' && i === want.length - 1) return true;
    if (i >= have.length) return false;
    if (!want[i].startsWith(':') && want[i].toLowerCase() !== have[i].toLowerCase()) return false;
  }
  return want.length === have.length;
}

/** The page `pathname` opens (after its redirect), if any. */
export function pageOfPath(pathname: string): PageName | undefined {
  const path = REDIRECTS.find((redirect) => matches(redirect.path, pathname))?.to ?? pathname;
  return PAGE_PATHS.find(([pattern]) => matches(pattern, path))?.[1];
}

/** Starts loading the code of the page `pathname` opens; its promise, if any. */
export function preloadPageCode(pathname: string): Promise<PageModule> | undefined {
  const page = pageOfPath(pathname);
  if (!page) return undefined;
  const loading = PAGE_CODE[page]();
  loading.catch(() => undefined);
  return loading;
}
