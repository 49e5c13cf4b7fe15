// What a page renders, checked in the browser: the contrast of every text
// with its computed background (axe-core's colour-contrast rule), controls
// that do not fit their box, button labels that wrap, anything outside the
// viewport, and the dock's progress area cut or drawn into the dock's
// buttons. Each state is looked at in both window sizes of the shell and
// saved as a picture, so that a reviewer can see all of them in one place.
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { CDPSession, Locator, Page } from 'playwright-core';

/**
 * The sign-in window and the launcher window, and the launcher window on a
 * 1024×768 screen, which the shell draws at 0.7 of its size (its page laid
 * out for the full size); the sign-in profile fits that screen unzoomed, so a
 * sign-in page is not looked at in it.
 */
export const SIZES: ReadonlyArray<{ width: number; height: number; zoom?: number; screen?: { width: number; height: number }; shellOnly?: boolean }> = [
  { width: 900, height: 500 },
  { width: 1440, height: 952 },
  { width: 1440, height: 952, zoom: 0.7, screen: { width: 1024, height: 768 }, shellOnly: true },
];

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const LAYOUT_SOURCE = readFileSync(new URL('./render-layout.js', import.meta.url), 'utf8');
const layout = (zoom: number) => `(${LAYOUT_SOURCE})(${zoom})`;

export const pictureDir = () => {
  const dir = join(process.env.VORNW_FRONTEND_SCREENSHOT_DIR ?? join(tmpdir(), 'vornw-frontend-screenshots'), 'render');
  mkdirSync(dir, { recursive: true });
  return dir;
};

interface AxeNode {
  target: string[];
  html: string;
  any: Array<{ message: string }>;
}

/**
 * The window of `size` on its screen: a screen larger than the window, or
 * the small screen on which the web view draws the page smaller, laid out at
 * the window's full size (the page reads its screen on a resize).
 */
async function showIn(page: Page, size: (typeof SIZES)[number]): Promise<CDPSession> {
  await page.setViewportSize({ width: size.width, height: size.height });
  const screen = size.screen ?? { width: 1920, height: 1080 };
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', {
    width: size.width,
    height: size.height,
    deviceScaleFactor: size.zoom ?? 1,
    mobile: false,
    screenWidth: screen.width,
    screenHeight: screen.height,
  });
  await page.evaluate(() => dispatchEvent(new Event('resize')));
  await page.waitForTimeout(50);
  return cdp;
}

/**
 * Checks the page in each size and saves a picture of each as
 * `<name>-<width>x<height>[@<zoom>].png`; returns the faults found, each led by the
 * state and size. `prepare` runs in each size before the page is looked at
 * (to bring back a state that does not last, such as a notice); the layout is
 * looked at and pictured at once after it, the contrast then.
 */
export async function checkRender(page: Page, name: string, prepare?: () => Promise<void>): Promise<string[]> {
  const faults: string[] = [];
  for (const size of SIZES) {
    if (size.shellOnly && /^\/login(\/|$)/.test(new URL(page.url()).pathname)) continue;
    const zoom = size.zoom ?? 1;
    const sizeName = `${size.width}x${size.height}${zoom === 1 ? '' : `@${zoom}`}`;
    const label = `${name} @${sizeName}`;
    const cdp = await showIn(page, size);
    await prepare?.();
    for (const fault of ((await page.evaluate(layout(zoom))) as string[])) faults.push(`${label}: ${fault}`);
    await page.screenshot({ path: join(pictureDir(), `${name}-${sizeName}.png`) });
    // Run through Chromium's debugging protocol, which the page's policy does not govern.
    if (!(await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe === 'object'))) await page.evaluate(AXE);
    const nodes = (await page.evaluate(async () => {
      const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: Array<{ nodes: unknown[] }> }> } }).axe;
      const result = await axe.run(document, { runOnly: ['color-contrast'], iframes: false, resultTypes: ['violations'] });
      return result.violations.flatMap((violation) => violation.nodes);
    })) as AxeNode[];
    for (const node of nodes) faults.push(`${label}: ${node.target.join(' ')}: ${node.any.map((check) => check.message).join('; ')}`);
    await cdp.detach();
  }
  // The interactions after it in the plain launcher window.
  await (await showIn(page, SIZES[1])).detach();
  return faults;
}

export interface DialogKeys {
  /** Escape closes the dialog (false: a dialog that cannot be closed yet stays). */
  closes?: boolean;
  /** Escape is left out: the dialog's state goes on to another one. */
  tabOnly?: boolean;
  /**
   * Where the focus must be once the dialog has closed: the control it was
   * opened from, or any control of the page (not the page itself) for a
   * dialog whose control went away under it; none for a dialog the page
   * opened by itself, where the focus goes back to the page.
   */
  opener?: Locator | 'a control';
}

/**
 * The keyboard in the open dialog named `name`: the focus is inside it, Tab
 * and Shift+Tab go round its controls (each reached) and never leave it, and
 * Escape closes it and gives the focus back (to `opener` when one is named,
 * else to some control of the page), or leaves open a dialog that cannot be
 * closed yet. Returns the faults found, each led by the state.
 */
export async function checkDialogKeys(page: Page, name: string, keys: DialogKeys = {}): Promise<string[]> {
  const faults: string[] = [];
  const label = `${name} (keyboard)`;
  const dialog = page.locator(`[role="dialog"][aria-label="${name}"], [role="alertdialog"][aria-label="${name}"]`).last();
  const where = () =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return 'the page itself';
      return `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 20)}"`;
    });
  const inside = () => dialog.evaluate((el) => el.contains(document.activeElement));
  const settle = async (probe: () => Promise<boolean>) => {
    for (let tries = 0; tries < 40; tries += 1) {
      if (await probe()) return true;
      await page.waitForTimeout(50);
    }
    return false;
  };
  if (!(await settle(inside))) faults.push(`${label}: the focus is on ${await where()} when it opens, not inside it`);
  // Its controls, each named by its text.
  const controls = await dialog.evaluate((el) =>
    [...el.querySelectorAll<HTMLElement>('button:not([disabled]), a[href], input:not([disabled]), select, textarea, summary, [tabindex]:not([tabindex="-1"])')]
      // What a closed `details` folds away keeps its boxes in Chromium, undrawn.
      .filter((c) => c.getClientRects().length > 0 && ![...el.querySelectorAll('details:not([open])')].some((d) => d.contains(c) && !d.querySelector(':scope > summary')?.contains(c)))
      .map((c) => (c.getAttribute('aria-label') || c.textContent || c.tagName).trim().slice(0, 20)),
  );
  for (const key of ['Tab', 'Shift+Tab']) {
    const order: string[] = [];
    for (let press = 0; press <= controls.length; press += 1) {
      await page.keyboard.press(key);
      if (!(await inside())) {
        faults.push(`${label}: ${key} ${press + 1} leaves it for ${await where()}`);
        break;
      }
      order.push(await page.evaluate(() => ((document.activeElement as HTMLElement).getAttribute('aria-label') || document.activeElement!.textContent || document.activeElement!.tagName).trim().slice(0, 20)));
    }
    const missed = controls.filter((name) => !order.includes(name));
    if (missed.length > 0) faults.push(`${label}: ${key} never reaches ${missed.join(', ')} (it goes ${order.join(' → ')})`);
  }
  if (keys.tabOnly) return faults;
  await page.keyboard.press('Escape');
  if (keys.closes === false) {
    await page.waitForTimeout(300);
    if ((await dialog.count()) === 0) faults.push(`${label}: Escape closes a dialog that cannot be closed yet`);
    return faults;
  }
  if (!(await settle(async () => (await dialog.count()) === 0))) {
    faults.push(`${label}: Escape does not close it`);
    return faults;
  }
  const back =
    keys.opener === undefined
      ? true
      : keys.opener === 'a control'
        ? await settle(() => page.evaluate(() => document.activeElement !== null && document.activeElement !== document.body))
        : await settle(() => (keys.opener as Locator).evaluate((el) => el === document.activeElement));
  if (!back) faults.push(`${label}: after Escape the focus is on ${await where()}, not ${keys.opener === 'a control' ? 'on a control' : 'where it was'}`);
  return faults;
}
