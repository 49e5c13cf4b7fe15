import { describe, expect, it } from 'vitest';
import { viewParts } from './app';

// What the first render waits for at the paths a window opens with: the
// whole first view, so that it shows at once.
describe("the first view's code", () => {
  it.each([
    ['/', ['login']],
    ['/index.html', ['login']],
    ['/login', ['login']],
    ['/login/phone', ['login']],
    ['/login/qr', ['login']],
    ['/home', ['home', 'launcherDock', 'legacyInstall', 'homeSideActions']],
  ])('at %s is the whole first view', (path, parts) => {
    expect([...viewParts(path)].sort()).toEqual([...parts].sort());
  });
});
