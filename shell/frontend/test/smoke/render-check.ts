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
import type { Page } from 'playwright-core';

/** The sign-in window and the launcher window. */
export const SIZES = [
  { width: 900, height: 500 },
  { width: 1440, height: 952 },
] as const;

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const LAYOUT = `(${readFileSync(new URL('./render-layout.js', import.meta.url), 'utf8')})()`;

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
 * Checks the page in both sizes and saves a picture of each as
 * `<name>-<width>x<height>.png`; returns the faults found, each led by the
 * state and size. `prepare` runs in each size before the page is looked at
 * (to bring back a state that does not last, such as a notice); the layout is
 * looked at and pictured at once after it, the contrast then.
 */
export async function checkRender(page: Page, name: string, prepare?: () => Promise<void>): Promise<string[]> {
  const faults: string[] = [];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const label = `${name} @${size.width}x${size.height}`;
    await prepare?.();
    for (const fault of ((await page.evaluate(LAYOUT)) as string[])) faults.push(`${label}: ${fault}`);
    await page.screenshot({ path: join(pictureDir(), `${name}-${size.width}x${size.height}.png`) });
    // Run through Chromium's debugging protocol, which the page's policy does not govern.
    if (!(await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe === 'object'))) await page.evaluate(AXE);
    const nodes = (await page.evaluate(async () => {
      const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: Array<{ nodes: unknown[] }> }> } }).axe;
      const result = await axe.run(document, { runOnly: ['color-contrast'], iframes: false, resultTypes: ['violations'] });
      return result.violations.flatMap((violation) => violation.nodes);
    })) as AxeNode[];
    for (const node of nodes) faults.push(`${label}: ${node.target.join(' ')}: ${node.any.map((check) => check.message).join('; ')}`);
  }
  return faults;
}
