// The front end's views against a plain Vite React "hello" page built with the
// same toolchain and configuration: one loopback server serves both, each is
// loaded in fresh headless Chromium contexts with the fake host, and the
// median time from navigation to the view's first painted frame and the
// script and style bytes it loads (raw and Brotli) are printed side by side
// and appended to the VORNW_BENCH_REPORT table. Each round loads every page in
// turn (hello first), so that a change of load falls on all alike. The rounds run twice: on an
// idle pair of processors, then with two busy processes pinned to the same
// pair (a fixed background load); the browser is pinned there both times.
//   node bench/frontend/run.mjs [--rounds N] [--dist DIR]
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { frontend, load, requireFrontend } from './packages.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

const rounds = Number(option('--rounds', process.env.VORNW_BENCH_QUICK ? '5' : '30'));
const dist = resolve(option('--dist', process.env.VORNW_FRONTEND_DIST_DIR ?? join(root, 'build/frontend/dist')));
const table = process.env.VORNW_COMMAND_TABLE ?? join(root, 'build/frontend/command-table.json');
const chromiumPath = process.env.VORNW_CHROMIUM ?? '/usr/bin/chromium';

// The views measured: the page path and the element that stands for the view
// (the home view with its dock, its frame on a loopback blank page).
const VIEWS = [
  { name: '/home', path: '/home', selector: '.launcher-dock-primary' },
  { name: '/login', path: '/login', selector: '.auth-page' },
];
const HELLO = { name: 'hello', path: '/hello/', selector: '#hello' };

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg', '.gif': 'image/gif', '.ico': 'image/x-icon' };

async function buildHello(outDir) {
  const { build } = await load('vite');
  await build({
    root: join(here, 'hello'),
    base: '/hello/',
    configFile: false,
    logLevel: 'warn',
    esbuild: { jsx: 'automatic' },
    resolve: { alias: { react: dirname(requireFrontend.resolve('react/package.json')), 'react-dom': dirname(requireFrontend.resolve('react-dom/package.json')) } },
    // The front end's build options (vite.config.ts), without its module split.
    build: { target: 'es2022', sourcemap: false, assetsInlineLimit: 0, reportCompressedSize: false, outDir, emptyOutDir: true },
  });
}

// The home view's frame: a blank page on the same loopback server.
const BLANK_PATH = '/frame/blank.html';
const BLANK_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body></body></html>';

// One server: the front end at the root, the hello page below /hello/.
function serve(appDir, helloDir) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === BLANK_PATH) return void res.writeHead(200, { 'content-type': MIME['.html'], 'cache-control': 'no-store' }).end(BLANK_PAGE);
    const [base, rel] = path.startsWith('/hello/') ? [helloDir, path.slice('/hello/'.length)] : [appDir, path.slice(1)];
    let file = normalize(join(base, rel));
    if (!file.startsWith(base + sep) && file !== base) return void res.writeHead(403).end();
    if (!extname(file)) file = join(base, 'index.html');
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': MIME[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((done) => server.close(done)) })));
}

// The source configuration of a VornLogin installation whose main page is the blank page.
const sourceConfig = (origin) => ({
  exists: true, path: '', inner_source: 'vorn', ct: 'platform', co: '893761', login_type: '30',
  param_format: 'HOST=%s PARAM1=%s SERVER=%s', source_name: 'VORN', netbar: '0', source_type: 'VornLogin',
  app_key: '', union_id: '', custom_url: '', custom_main_url: origin + BLANK_PATH,
});

async function fakeHostScript(origin) {
  const { build } = await load('esbuild');
  const out = await build({
    entryPoints: [join(frontend, 'test/fake-host/browser.ts')],
    bundle: true,
    format: 'iife',
    target: 'es2022',
    write: false,
    logLevel: 'silent',
    alias: { '@vornw/command-table': table },
  });
  const options = { replies: { source_config_get: sourceConfig(origin) } };
  return `window.__VORNW_FAKE_HOST_OPTIONS__ = ${JSON.stringify(options)};\n${out.outputFiles[0].text}`;
}

// Runs before the page: the clock value of the first frame painted after the
// view's element appears (a frame callback, then the next one), told through
// the console, so that waiting for it puts no script of the driver's into
// the page while the page is still being drawn.
const PAINTED = 'vornw-bench-view-painted';
const PAINT_PROBE = (selector) => `
  (() => {
    const check = () => {
      if (document.querySelector(${JSON.stringify(selector)})) {
        requestAnimationFrame(() => requestAnimationFrame(() => {
          window.__viewPaintedAt = performance.now();
          console.log(${JSON.stringify(PAINTED)});
        }));
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  })();
`;

// One load of a view in a fresh context: the time of its first painted frame
// and, when asked, the script and style bytes it loaded.
async function measureOnce(browser, origin, view, hostScript, withBytes) {
  const context = await browser.newContext({ viewport: { width: 900, height: 500 }, locale: 'zh-CN' });
  try {
    const page = await context.newPage();
    if (hostScript) await page.addInitScript({ content: hostScript });
    await page.addInitScript({ content: PAINT_PROBE(view.selector) });
    const bodies = [];
    page.on('response', (r) => {
      const type = r.request().resourceType();
      if (type === 'script' || type === 'stylesheet') bodies.push(r.body().catch(() => Buffer.alloc(0)));
    });
    const painted = page.waitForEvent('console', { predicate: (message) => message.text() === PAINTED, timeout: 30_000 });
    await page.goto(origin + view.path);
    await painted;
    const time = await page.evaluate(() => window.__viewPaintedAt);
    let raw = 0;
    let brotli = 0;
    if (withBytes) {
      await page.waitForLoadState('networkidle');
      for (const body of await Promise.all(bodies)) {
        raw += body.length;
        brotli += brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      }
    }
    return { time, raw, brotli };
  } finally {
    await context.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The rounds interleave the pages (each round: hello, then every view, each in
// a fresh context), so that a change of the machine's load falls on all of
// them alike. The median per page; the bytes of each page's first load.
async function measureAll(browser, origin, pages, hostScript) {
  const results = pages.map(() => ({ times: [], raw: 0, brotli: 0 }));
  for (let i = 0; i < rounds; i++) {
    for (const [k, view] of pages.entries()) {
      const once = await measureOnce(browser, origin, view, hostScript, i === 0);
      results[k].times.push(once.time);
      if (i === 0) Object.assign(results[k], { raw: once.raw, brotli: once.brotli });
    }
  }
  return results.map(({ times, raw, brotli }) => ({ median: median(times), raw, brotli }));
}

// The first two processors this process may run on ("0,1"); this process and
// the browser it starts are pinned to them. Empty when taskset is missing.
function pinToTwoProcessors() {
  try {
    const mask = execFileSync('taskset', ['-c', '-p', String(process.pid)], { encoding: 'utf8' }).split(':').pop().trim();
    const cpus = mask.split(',').flatMap((part) => {
      const [from, to] = part.split('-').map(Number);
      return Array.from({ length: (to ?? from) - from + 1 }, (_, i) => from + i);
    });
    const pair = cpus.slice(0, 2).join(',');
    execFileSync('taskset', ['-c', '-p', pair, String(process.pid)], { stdio: 'ignore' });
    return pair;
  } catch {
    return '';
  }
}

// Two processes that spin on the pinned processors until ended.
function startBackgroundLoad(pair) {
  const spin = ['-c', pair, process.execPath, '-e', 'for (;;) {}'];
  return [spawn('taskset', spin, { stdio: 'ignore' }), spawn('taskset', spin, { stdio: 'ignore' })];
}

function report(path, figure, project, peer, unit, goal) {
  const file = process.env.VORNW_BENCH_REPORT;
  if (file) appendFileSync(file, JSON.stringify({ path, figure, project, peer, unit, goal }) + '\n');
}

const { chromium } = await load('playwright-core');
const helloDir = mkdtempSync(join(tmpdir(), 'vornw-hello-'));
try {
  await buildHello(helloDir);
  const server = await serve(dist, helloDir);
  const pair = pinToTwoProcessors();
  console.log(pair ? `pinned to processors ${pair}` : 'taskset missing: no pinning, no background load');
  // Without the address bar popup, which Chromium otherwise renders in a
  // renderer of its own from the start (headless too), busy beside the page.
  const args = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup'];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  try {
    const host = await fakeHostScript(server.origin);
    let within = true;
    const run = async (label) => {
      const [hello, ...views] = await measureAll(browser, server.origin, [HELLO, ...VIEWS], host);
      for (const [k, view] of VIEWS.entries()) {
        const ours = views[k];
        const timeRatio = ours.median / hello.median;
        const byteRatio = ours.brotli / hello.brotli;
        within &&= timeRatio <= 2 && byteRatio <= 2.5;
        console.log(`${view.name}${label}: first painted frame ${ours.median.toFixed(1)} ms (hello ${hello.median.toFixed(1)} ms, ${timeRatio.toFixed(2)}x); ` +
          `script+style ${ours.raw} B raw, ${ours.brotli} B Brotli (hello ${hello.raw} B, ${hello.brotli} B, ${byteRatio.toFixed(2)}x)`);
        report('bench/frontend', `${view.name} first painted frame${label} (hello page)`, ours.median, hello.median, 'ms', '<= 2.00');
        if (label) continue;
        report('bench/frontend', `${view.name} script+style Brotli bytes (hello page)`, ours.brotli, hello.brotli, 'B', '<= 2.50');
        report('bench/frontend', `${view.name} script+style raw bytes (hello page)`, ours.raw, hello.raw, 'B', '-');
      }
    };
    await run('');
    if (pair) {
      const load = startBackgroundLoad(pair);
      try {
        await run(', 2 busy processes beside');
      } finally {
        for (const child of load) child.kill('SIGKILL');
      }
    }
    if (!within) console.log('outside the goals: at most 2x the time and 2.5x the Brotli bytes of the hello page');
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  rmSync(helloDir, { recursive: true, force: true });
}
