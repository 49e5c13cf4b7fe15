// The production build in headless Chromium, served with the release policy
// and the fake host in place of the desktop host.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { JSDOM } from 'jsdom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sourceConfigReply, type FakeHost, type FakeHostOptions } from '../fake-host/fake-host';
import { serveFramePage, type FramePage } from '../fake-host/frame-page';
import { fakeHostScript } from '../fake-host/bundle';
import { launch, openPage, type Browser } from './browser';
import { directive, scriptHashes, shellPolicy } from './release-policy';
import { serveBuild, type StaticServer } from './static-server';

const root = join(__dirname, '../..');
const PICTURE = /\.(png|jpe?g|gif|svg|ico|webp)$/i;

let distDir: string;
let ownBuild: string | undefined;
let server: StaticServer;
let frame: FramePage;
let browser: Browser;
let policy: string;

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

beforeAll(async () => {
  distDir = process.env.VORNW_FRONTEND_DIST_DIR ?? '';
  policy = shellPolicy();
  if (!distDir) {
    ownBuild = mkdtempSync(join(tmpdir(), 'vornw-dist-'));
    distDir = ownBuild;
    await build({ root, logLevel: 'warn', build: { outDir: distDir, emptyOutDir: true } });
  }
  expect(existsSync(join(distDir, 'index.html')), `no build in ${distDir}`).toBe(true);
  server = await serveBuild(distDir, policy, {
    // A script from the page's own origin that tries eval under the policy.
    '/probe/eval.js': 'try { eval("1"); window.__evalRan = true; } catch (e) { window.__evalRefused = e instanceof EvalError; }',
  });
  frame = await serveFramePage();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await frame?.close();
  if (ownBuild) rmSync(ownBuild, { recursive: true, force: true });
});

const fakeHost = (page: import('playwright-core').Page) =>
  page.evaluate(() => {
    const fake = (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__;
    return { calls: fake.calls, violations: fake.violations, main: fake.windows.main };
  });

// The home view frames a "VornLogin" installation's main page: a loopback page here.
const framedHome = (): FakeHostOptions => ({
  replies: { source_config_get: sourceConfigReply({ exists: true, source_type: 'VornLogin', custom_main_url: frame.url }) },
});

describe('built page', () => {
  it.each([
    ['/login', '.auth-route-layout.auth-route-layout--desktop-host'],
    ['/login/phone', '.auth-route-layout.auth-route-layout--desktop-host'],
    ['/home', '.launcher-chrome-caption'],
  ])('loads at %s with the fake host and no policy violation', async (path, layout) => {
    const { page, problems, violations } = await openPage(browser.context, server.origin + path, path === '/home' ? framedHome() : {});
    if (path === '/home') await page.frameLocator('iframe').locator('#news').waitFor();
    await page.locator(layout).waitFor();
    expect(await page.title()).toBe('vornw-platform-next desktop');
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN');
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: FakeHost }).__VORNW_FAKE_HOST__.windows.main.focused);
    const host = await fakeHost(page);
    expect(host.calls.map((c) => c.name)).toEqual(expect.arrayContaining(['window|show', 'window|set_focus']));
    expect(host.violations).toEqual([]);
    expect(host.main).toMatchObject({ visible: true, focused: true, alwaysOnTop: false });
    expect(await violations()).toEqual([]);
    expect(problems).toEqual([]);
    if (path === '/login') {
      const out = process.env.VORNW_FRONTEND_SCREENSHOT_DIR ?? join(tmpdir(), 'vornw-frontend-screenshots');
      mkdirSync(out, { recursive: true });
      await page.screenshot({ path: join(out, 'login.png') });
    }
    await page.close();
  });

  // The first views come whole in the one module index.html asks for: no
  // script request stands between the page's start and the first render.
  it.each([
    ['/home', '.launcher-dock-primary'],
    ['/login', '.auth-page'],
    ['/', '.auth-page'],
  ])('shows %s from the one script index.html loads', async (path, view) => {
    const entry = new JSDOM(readFileSync(join(distDir, 'index.html'), 'utf8')).window.document.querySelector('script')!.getAttribute('src');
    const page = await browser.context.newPage();
    await page.addInitScript({ content: await fakeHostScript(path === '/home' ? framedHome() : {}) });
    await page.goto(server.origin + path);
    await page.locator(view).waitFor();
    const scripts = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .map((e) => new URL(e.name).pathname)
        .filter((pathname) => pathname.endsWith('.js')),
    );
    expect(scripts).toEqual([entry]);
    await page.close();
  });

  it('starts nothing outside the desktop host', async () => {
    const page = await browser.context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(server.origin + '/login');
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.waitForTimeout(200);
    expect(await page.locator('#root').innerHTML()).toBe('');
    expect(errors.every((e) => /desktop host/.test(e))).toBe(true);
    await page.close();
  });

  it('is served under the policy the shell sends, which names every script of this build', () => {
    const hashes = directive(policy, 'script-src').filter((s) => s.startsWith("'sha256-"));
    expect([...hashes].sort()).toEqual(scriptHashes(distDir));
    expect(directive(policy, 'object-src')).toEqual(["'none'"]);
  });

  it('is served under a policy that refuses inline script and eval', async () => {
    const { page, violations } = await openPage(browser.context, server.origin + '/login');
    await page.locator('.auth-route-layout').waitFor();
    const outcome = await page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      const probe = document.createElement('script');
      probe.src = '/probe/eval.js';
      await new Promise((resolve, reject) => {
        probe.onload = resolve;
        probe.onerror = reject;
        document.body.append(probe);
      });
      const w = window as unknown as { __inlineRan?: boolean; __evalRan?: boolean; __evalRefused?: boolean };
      return { inlineRan: w.__inlineRan === true, evalRan: w.__evalRan === true, evalRefused: w.__evalRefused === true };
    });
    expect(outcome).toEqual({ inlineRan: false, evalRan: false, evalRefused: true });
    const directives = (await violations()).map((v) => v.directive);
    expect(directives.length).toBeGreaterThanOrEqual(2);
    for (const d of directives) expect(d).toMatch(/^script-src/);
    await page.close();
  });

  it('decodes every picture it references or ships', async () => {
    const { page, problems } = await openPage(browser.context, server.origin + '/login');
    await page.locator('.auth-route-layout').waitFor();
    const referenced = await page.evaluate(() => {
      const urls = new Set<string>();
      const fromCss = (text: string) => {
        for (const m of text.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)) urls.add(new URL(m[1], location.href).pathname);
      };
      document.querySelectorAll('img').forEach((img) => urls.add(new URL(img.src).pathname));
      document.querySelectorAll('link[rel~="icon"]').forEach((l) => {
        const href = (l as HTMLLinkElement).href;
        if (!href.startsWith('data:')) urls.add(new URL(href).pathname);
      });
      document.querySelectorAll('*').forEach((el) => fromCss(getComputedStyle(el).backgroundImage));
      for (const sheet of document.styleSheets) for (const rule of sheet.cssRules) fromCss(rule.cssText);
      return [...urls];
    });
    expect(referenced).toEqual(expect.arrayContaining(['/login-legacy/bg_login.jpg']));
    for (const url of referenced) expect(existsSync(join(distDir, url)), `${url} is not in the build`).toBe(true);
    const shipped = filesUnder(distDir).filter((f) => PICTURE.test(f)).map((f) => '/' + relative(distDir, f));
    const icon = readFileSync(join(root, 'resources/icons/Ardent.ico')).toString('base64');
    const all = [...new Set([...referenced, ...shipped]), `data:image/x-icon;base64,${icon}`];
    const failures = await page.evaluate(async (urls) => {
      const failed: string[] = [];
      for (const url of urls) {
        const img = new Image();
        img.src = url;
        try {
          await img.decode();
          if (img.naturalWidth === 0 || img.naturalHeight === 0) failed.push(`${url.slice(0, 60)}: empty`);
        } catch (e) {
          failed.push(`${url.slice(0, 60)}: ${String(e)}`);
        }
      }
      return failed;
    }, all);
    expect(failures).toEqual([]);
    expect(shipped.length).toBeGreaterThanOrEqual(140);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('carries the theme tokens and metrics', async () => {
    const { page } = await openPage(browser.context, server.origin + '/login');
    await page.locator('.auth-route-layout').waitFor();
    const tokens = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      const names = [
        '--vw-color-ink', '--vw-color-muted', '--vw-color-surface', '--vw-color-surface-soft', '--vw-color-border',
        '--vw-color-accent', '--vw-color-accent-deep', '--vw-color-success', '--vw-color-warning', '--vw-shadow-card',
        '--vw-radius-pill', '--vw-radius-card', '--vw-radius-soft', '--bg', '--panel', '--panel-strong', '--ink',
        '--muted', '--line', '--accent', '--accent-deep', '--shadow',
      ];
      return {
        values: Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim().toLowerCase()])),
        scheme: style.colorScheme,
        bodyFont: getComputedStyle(document.body).fontFamily,
        authFont: getComputedStyle(document.querySelector('.auth-route-layout')!).fontFamily,
      };
    });
    expect(tokens.values).toEqual({
      '--vw-color-ink': '#14263f',
      '--vw-color-muted': '#5f6f82',
      '--vw-color-surface': '#fffdf8',
      '--vw-color-surface-soft': '#fff8eee0',
      '--vw-color-border': '#14263f1f',
      '--vw-color-accent': '#f3b431',
      '--vw-color-accent-deep': '#d6811d',
      '--vw-color-success': '#0c8c62',
      '--vw-color-warning': '#a26414',
      '--vw-shadow-card': '0 24px 60px #14263f1f',
      '--vw-radius-pill': '999px',
      '--vw-radius-card': '24px',
      '--vw-radius-soft': '18px',
      '--bg': '#f5efe2',
      '--panel': '#fff8eee0',
      '--panel-strong': '#fffdf8',
      '--ink': '#14263f',
      '--muted': '#5f6f82',
      '--line': '#14263f1f',
      '--accent': '#f3b431',
      '--accent-deep': '#d6811d',
      '--shadow': '0 24px 60px #14263f1f',
    });
    expect(tokens.scheme).toBe('light');
    expect(tokens.bodyFont).toMatch(/^"Space Grotesk", "Segoe UI", sans-serif$/);
    expect(tokens.authFont).toMatch(/^"Microsoft YaHei"/);

    // The dock is 11.5 % of the viewport height, kept between 96 and 108 px.
    const dock: number[] = [];
    for (const height of [700, 900, 1100]) {
      await page.setViewportSize({ width: 1440, height });
      dock.push(await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.height = 'var(--vw-dock-height)';
        document.body.append(probe);
        const h = probe.getBoundingClientRect().height;
        probe.remove();
        return h;
      }));
    }
    expect(dock).toEqual([96, 103.5, 108]);

    await page.emulateMedia({ reducedMotion: 'reduce' });
    const animation = await page.evaluate(() => {
      const spinner = document.createElement('div');
      spinner.className = 'vw-spinner';
      document.body.append(spinner);
      return getComputedStyle(spinner).animationName;
    });
    expect(animation).toBe('none');
    await page.close();
  });
});

describe('build output', () => {
  it('has the skeleton the shell embeds, with no inline script and no eval', () => {
    const html = readFileSync(join(distDir, 'index.html'), 'utf8');
    const doc = new JSDOM(html).window.document;
    const scripts = [...doc.querySelectorAll('script')];
    expect(scripts).toHaveLength(1);
    expect(scripts[0].getAttribute('type')).toBe('module');
    expect(scripts[0].textContent).toBe('');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')?.toLowerCase()).toBe('utf-8');
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute('content')).toBe('width=device-width, initial-scale=1.0');
    expect(doc.querySelector('#root')?.innerHTML).toBe('');
    expect(doc.querySelectorAll('link[rel="stylesheet"]')).toHaveLength(1);
    // One module holds what the first views show; the framed views' pages load on demand.
    expect(scripts[0].getAttribute('src')).toMatch(/^\/assets\/app-[\w-]+\.js$/);
    expect(existsSync(join(distDir, scripts[0].getAttribute('src')!))).toBe(true);
    expect(doc.querySelectorAll('link[rel="modulepreload"]')).toHaveLength(0);
    expect(doc.querySelector('link[rel="icon"]')?.getAttribute('href')).toBe('data:,');
    expect(html).not.toMatch(/\son[a-z]+=/i);

    const files = filesUnder(distDir).map((f) => relative(distDir, f));
    expect(files.filter((f) => f.endsWith('.map'))).toEqual([]);
    expect(files).toEqual(expect.arrayContaining(['index.html', 'desktop-mark.svg', 'config/login-backgrounds.json']));
    expect(files.filter((f) => f.startsWith('login-legacy/'))).toHaveLength(30);
    expect(files.filter((f) => f.startsWith('qt-legacy/'))).toHaveLength(109);
    for (const f of files.filter((f) => f.endsWith('.js'))) {
      const code = readFileSync(join(distDir, f), 'utf8');
      expect(code, f).not.toMatch(/(^|[^\w$.])eval\s*\(|new\s+Function\s*\(/);
    }
  });

  it('is rendered with Chinese glyphs available', () => {
    const family = execFileSync('fc-match', ['-f', '%{family}', 'sans-serif:lang=zh-cn'], { encoding: 'utf8' });
    expect(family).toMatch(/WenQuanYi|Noto Sans CJK|Droid Sans Fallback/);
  });
});
