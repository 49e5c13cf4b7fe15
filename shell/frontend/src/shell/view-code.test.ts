import { describe, expect, it } from 'vitest';
import { viewParts } from './app';
import { earlyViewParts } from './view-code';

// The early start runs before the route table can; what it starts must be
// code the route table's first view shows, and for the paths a window opens
// with, all of it.
describe("the first view's early start", () => {
  it.each([
    ['/', ['login']],
    ['/index.html', ['login']],
    ['/login', ['login']],
    ['/login/phone', ['login']],
    ['/login/qr', ['login']],
    ['/home', ['home', 'launcherDock', 'legacyInstall', 'homeSideActions']],
  ])('at %s starts the whole first view', (path, parts) => {
    expect([...earlyViewParts(path)].sort()).toEqual([...parts].sort());
    expect([...viewParts(path)].sort()).toEqual([...parts].sort());
  });

  it.each(['/HOME', '/home/', '/home/x', '/Login', '/login/x', '/login/', '/games/7', '/downloads', '/settings/a', '/diagnostics', '/migration', '/migration/qq', '/realname/face', '/nowhere', '/index.html/x', ''])(
    'at %j starts no code the first view does not show',
    (path) => {
      const shown = viewParts(path);
      for (const part of earlyViewParts(path)) expect(shown).toContain(part);
    },
  );
});
