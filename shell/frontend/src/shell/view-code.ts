// The code of the views' pieces. The first views (sign-in and home) come in
// the page's one first module; the framed views' pages load on demand.

/** A loader that starts its import once; later calls share the first promise. */
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let started: Promise<T> | undefined;
  return () => (started ??= load());
}

/**
 * The pieces of the views, each behind a loader: those of the first views
 * are in the page's first module and resolve at once, the framed views'
 * pages load when they are shown.
 */
export const VIEW_CODE = {
  login: loadOnce(() => import('../pages/login')),
  migration: loadOnce(() => import('../pages/migration')),
  realName: loadOnce(() => import('../pages/realname')),
  home: loadOnce(() => import('../pages/home')),
  launcherDock: loadOnce(() => import('../home/dock')),
  homeSideActions: loadOnce(() => import('../home/side-actions')),
  legacyInstall: loadOnce(() => import('../legacy-install')),
};

export type ViewPart = keyof typeof VIEW_CODE;
