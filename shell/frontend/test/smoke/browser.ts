// Debian's Chromium driven by playwright-core, with a fresh profile each run.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { fakeHostScript } from '../fake-host/bundle';
import type { FakeHostOptions } from '../fake-host/fake-host';

export const CHROMIUM = process.env.VORNW_CHROMIUM ?? '/usr/bin/chromium';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Chromium renders its address bar's popup in a renderer of its own from
  // the start, headless too, which competes with the page for the processors.
  '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup',
];

// Runs in every frame before the page's scripts: collects policy violations.
const VIOLATION_COLLECTOR = `
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  }, true);
`;

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'vornw-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 900, height: 500 },
    locale: 'zh-CN',
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A browser whose contexts each start with empty storage. */
export async function launchFresh(): Promise<{ newContext(): Promise<BrowserContext>; close(): Promise<void> }> {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  return {
    newContext: () => browser.newContext({ viewport: { width: 900, height: 500 }, locale: 'zh-CN' }),
    close: () => browser.close(),
  };
}

export interface PageRun {
  page: Page;
  /** Console errors, uncaught exceptions and failed or refused requests. */
  problems: string[];
  violations(): Promise<Array<{ directive: string; blocked: string; sample: string }>>;
}

/** A new page with the fake host injected (and `before`, a script run ahead of the page's own), loaded at `url`. */
export async function openPage(context: BrowserContext, url: string, host: FakeHostOptions = {}, before = ''): Promise<PageRun> {
  const page = await context.newPage();
  await page.addInitScript({ content: VIOLATION_COLLECTOR + (await fakeHostScript(host)) + before });
  const problems: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  await page.goto(url, { waitUntil: 'load' });
  return {
    page,
    problems,
    violations: () => page.evaluate(() => (window as unknown as { __cspViolations: [] }).__cspViolations),
  };
}
