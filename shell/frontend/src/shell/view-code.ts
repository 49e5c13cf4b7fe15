// The code of the views' pieces, each a script module of its own, and the
// early start of the first view's code. Nothing here imports React or the
// router, so that this module runs before them: the first view's code is
// fetched while the rest of the page's script is still being evaluated.

/** A loader that starts its import once; later calls share the first promise. */
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let started: Promise<T> | undefined;
  return () => (started ??= load());
}

/** The pieces of the views whose code loads on demand. */
export const VIEW_CODE = {
  login: loadOnce(() => import('../pages/login')),
  migration: loadOnce(() => import('../pages/migration')),
  realName: loadOnce(() => import('../pages/realname')),
  home: loadOnce(() => import('../pages/home')),
  // The dock and the home view's side actions come with the home view.
  launcherDock: loadOnce(() => import('../home/dock')),
  homeSideActions: loadOnce(() => import('../home/side-actions')),
  // Loaded with the launcher layout, so that the sign-in page does not carry it.
  legacyInstall: loadOnce(() => import('../legacy-install')),
};

export type ViewPart = keyof typeof VIEW_CODE;

const SIGN_IN_VIEW: readonly ViewPart[] = ['login'];
const HOME_VIEW: readonly ViewPart[] = ['home', 'launcherDock', 'legacyInstall', 'homeSideActions'];

// The paths a window opens with, and the pieces their view shows. Only a head
// start: the route table decides what the first render waits for.
const FIRST_VIEWS = new Map<string, readonly ViewPart[]>([
  ['/', SIGN_IN_VIEW],
  ['/index.html', SIGN_IN_VIEW],
  ['/login', SIGN_IN_VIEW],
  ['/login/phone', SIGN_IN_VIEW],
  ['/login/qr', SIGN_IN_VIEW],
  ['/home', HOME_VIEW],
]);

/** The pieces whose code loads before the page's other modules run, for the exact path `pathname`. */
export function earlyViewParts(pathname: string): readonly ViewPart[] {
  return FIRST_VIEWS.get(pathname) ?? [];
}

/** Starts loading the code of `parts` (a failed load reports itself when its piece renders). */
export function startViewCode(parts: readonly ViewPart[]): void {
  for (const part of parts) VIEW_CODE[part]().catch(() => undefined);
}
