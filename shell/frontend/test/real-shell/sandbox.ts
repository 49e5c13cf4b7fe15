// A program folder of its own for the real shell: the program, its web-process
// extension, linknode.cfg with the debug switch on, and every known folder
// inside the sandbox; the shell's JSON-lines log and X tools to look at it.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const TITLE = 'Ardent英雄';

export interface LogEntry {
  level: string;
  category: string;
  message: string;
  details?: Record<string, unknown>;
}

export function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through CTest after the shell build`);
  return value;
}

export async function waitUntil<T>(probe: () => T | undefined | false | null, limitMs: number, what: string): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export function tool(program: string, args: string[]): string {
  try {
    return execFileSync(program, args, { encoding: 'utf8', timeout: 10_000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (error) {
    return String((error as { stdout?: string }).stdout ?? '');
  }
}

export function windowSize(id: string): { width: number; height: number } {
  const shell = tool('xdotool', ['getwindowgeometry', '--shell', id]);
  const value = (key: string) => Number(new RegExp(`^${key}=(\\d+)$`, 'm').exec(shell)?.[1] ?? NaN);
  return { width: value('WIDTH'), height: value('HEIGHT') };
}

/**
 * What the X server and the window manager know of a window: its place and
 * size (`xwininfo`) and the size limits its program asked for (`xprop
 * WM_NORMAL_HINTS`; absent limits stay undefined).
 */
export interface WindowGeometry {
  x: number;
  y: number;
  width: number;
  height: number;
  min?: [number, number];
  max?: [number, number];
}

export function windowGeometry(id: string): WindowGeometry {
  const info = tool('xwininfo', ['-id', id]);
  const field = (name: string) => Number(new RegExp(`^\\s*${name}:\\s*(-?\\d+)$`, 'm').exec(info)?.[1] ?? NaN);
  const hints = tool('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  const limit = (kind: string): [number, number] | undefined => {
    const found = new RegExp(`program specified ${kind} size: (\\d+) by (\\d+)`).exec(hints);
    return found ? [Number(found[1]), Number(found[2])] : undefined;
  };
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height'), min: limit('minimum'), max: limit('maximum') };
}

/** Clicks at a point given from the window's top left corner. */
export function clickIn(id: string, dx: number, dy: number): void {
  const shell = tool('xdotool', ['getwindowgeometry', '--shell', id]);
  const value = (key: string) => Number(new RegExp(`^${key}=(\\d+)$`, 'm').exec(shell)?.[1] ?? 0);
  tool('xdotool', ['mousemove', String(value('X') + dx), String(value('Y') + dy), 'click', '1']);
}

// The account field of the 900×500 sign-in page, from the window's top left corner.
export const ACCOUNT_FIELD = [730, 160] as const;

/** Types an account and a password into the sign-in page and presses "登录" (after ticking "保存密码" when asked). */
export async function typePasswordSignIn(window: string, account: string, password: string, remember: boolean): Promise<void> {
  tool('xdotool', ['windowactivate', '--sync', window]);
  clickIn(window, ...ACCOUNT_FIELD);
  await new Promise((resolve) => setTimeout(resolve, 300));
  tool('xdotool', ['type', '--delay', '20', account]);
  tool('xdotool', ['key', 'Tab']);
  tool('xdotool', ['type', '--delay', '20', password]);
  // The check box "保存密码", then the submit button.
  tool('xdotool', ['key', 'Tab', ...(remember ? ['space'] : []), 'Tab', 'Return']);
}

/** The id of the visible main window (the largest window named `TITLE`; the status icon shares the name), if any. */
export function visibleMainWindow(): string | undefined {
  const ids = tool('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`])
    .split('\n')
    .map((id) => id.trim())
    .filter((id) => id !== '');
  const area = (id: string) => {
    const { width, height } = windowSize(id);
    return width * height || 0;
  };
  return ids.filter((id) => area(id) > 100 * 100).sort((a, b) => area(b) - area(a))[0];
}

export class Sandbox {
  readonly root = mkdtempSync('/tmp/vornw-frontend-shell-');
  readonly bin = join(this.root, 'bin');
  readonly children: ChildProcess[] = [];
  /** Settings the shell takes from its environment (the account SDK's, for one). */
  settings: Record<string, string> = {};

  constructor(shellExe: string, webextDir: string) {
    chmodSync(this.root, 0o755);
    mkdirSync(this.bin);
    try {
      linkSync(shellExe, this.exe);
    } catch {
      copyFileSync(shellExe, this.exe);
    }
    cpSync(webextDir, join(this.bin, 'webext'), { recursive: true });
    writeFileSync(join(this.bin, 'linknode.cfg'), '[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n');
    for (const dir of ['ProgramData', 'LocalAppData', 'AppData', 'Temp', 'home', 'log', 'boxes', 'shots']) mkdirSync(join(this.root, dir));
    mkdirSync(join(this.root, 'run'), { mode: 0o700 });
  }

  get exe(): string {
    return join(this.bin, 'Vorn.newnet.exe');
  }

  env(): NodeJS.ProcessEnv {
    const r = this.root;
    return {
      ...process.env,
      XDG_RUNTIME_DIR: join(r, 'run'),
      VORNW_LOG_DIR: join(r, 'log'),
      ProgramData: join(r, 'ProgramData'),
      LOCALAPPDATA: join(r, 'LocalAppData'),
      APPDATA: join(r, 'AppData'),
      TEMP: join(r, 'Temp'),
      HOME: join(r, 'home'),
      XDG_CACHE_HOME: join(r, 'home', 'cache'),
      XDG_DATA_HOME: join(r, 'home', 'data'),
      XDG_CONFIG_HOME: join(r, 'home', 'config'),
      VORNW_TEST_MESSAGE_BOX_LOG: join(r, 'boxes', 'boxes.jsonl'),
      ...this.settings,
    };
  }

  /** Starts the shell the way the launcher does (with an argument, so no hand-off). */
  start(args: string[] = ['--start-by-launcher']): ChildProcess {
    const child = spawn(this.exe, args, { cwd: this.root, env: this.env(), stdio: 'ignore' });
    this.children.push(child);
    return child;
  }

  /** The whole log as text, for looking for values that must never be in it. */
  logText(): string {
    const dir = join(this.root, 'log');
    if (!existsSync(dir)) return '';
    return readdirSync(dir)
      .map((name) => {
        try {
          return readFileSync(join(dir, name), 'utf8');
        } catch {
          return '';
        }
      })
      .join('\n');
  }

  /**
   * Puts a fresh login background in the shell's cache (`cache/background`
   * beside the program), as a completed download leaves it.
   */
  seedLoginBackground(image: Buffer, contentType: string, sourceUrl: string): void {
    const dir = join(this.bin, 'cache', 'background');
    mkdirSync(dir, { recursive: true });
    const fileName = `login-background-${Date.now()}-1.${contentType === 'image/png' ? 'png' : 'jpg'}`;
    writeFileSync(join(dir, fileName), image);
    const metadata = { source_url: sourceUrl, content_type: contentType, file_name: fileName, cached_at_unix_secs: Math.floor(Date.now() / 1000) };
    writeFileSync(join(dir, 'login-background.json'), JSON.stringify(metadata, null, 2));
  }

  /**
   * Starts the shell and waits for this start's device id (the page load
   * follows it) and for the visible main window.
   */
  async startVisible(): Promise<{ shell: ChildProcess; window: string }> {
    const before = this.log().length;
    const shell = this.start();
    await waitUntil(
      () => this.log().slice(before).find((e) => e.category === 'platform.device.ready' && e.message === '共享设备号初始化成功，开始加载主界面。'),
      90_000,
      'platform.device.ready of this start',
    );
    const window = await waitUntil(() => visibleMainWindow(), 30_000, 'the visible main window');
    return { shell, window };
  }

  /**
   * Starts the shell and signs in with a typed password; resolves on /home in
   * the shell profile, with the number of log entries before the sign-in.
   */
  async startedAtHome(account: string, password: string): Promise<{ window: string; from: number }> {
    const { window } = await this.startVisible();
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const from = this.log().length;
    await typePasswordSignIn(window, account, password, false);
    await waitUntil(
      () => this.log().slice(from).some((e) => e.category === 'user.navigation' && (e.details?.route as { pathname?: string } | undefined)?.pathname === '/home'),
      20_000,
      'the route /home',
    );
    await waitUntil(() => windowSize(window).width > 900, 10_000, 'the shell profile size');
    return { window, from };
  }

  /** The web processes (the engine's `WebKitWebProcess`, which run the pages) of the shells this sandbox started. */
  webProcesses(): number[] {
    return processesWithEnvironment(`VORNW_LOG_DIR=${join(this.root, 'log')}`).filter((pid) => commandName(pid) === 'WebKitWebProces');
  }

  log(): LogEntry[] {
    const dir = join(this.root, 'log');
    if (!existsSync(dir)) return [];
    const text = (name: string) => {
      try {
        return readFileSync(join(dir, name), 'utf8');
      } catch {
        return '';
      }
    };
    return readdirSync(dir)
      .filter((name) => name.endsWith('.jsonl'))
      .sort()
      .flatMap((name) => text(name).split('\n'))
      .flatMap((line) => {
        try {
          return line.trim() ? [JSON.parse(line) as LogEntry] : [];
        } catch {
          return [];
        }
      });
  }

  find(category: string, message: string): LogEntry | undefined {
    return this.log().find((e) => e.category === category && e.message === message);
  }

  waitForLog(category: string, message: string, limitMs = 60_000): Promise<LogEntry> {
    return waitUntil(() => this.find(category, message), limitMs, `${category} "${message}"`);
  }

  /** A screenshot of the whole display, kept beside CTest's other screenshots when it names a folder. */
  screenshot(name: string): string {
    const folder = process.env.VORNW_FRONTEND_SCREENSHOT_DIR || join(this.root, 'shots');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, `${name}.png`);
    tool('import', ['-window', 'root', file]);
    return file;
  }

  /**
   * Ends every shell this sandbox started and the processes they started (the
   * web view's network and web processes), waits until none of them runs, and
   * removes the folder. A web view process outlives its shell for a moment,
   * whether the shell was killed or quit, and writes its storage below the
   * folder meanwhile: the folder is removed only once they have all ended.
   * They are found by the environment they inherited from this sandbox.
   */
  async dispose(): Promise<void> {
    const mine = () => processesWithEnvironment(`VORNW_LOG_DIR=${join(this.root, 'log')}`);
    for (let round = 0; round < 3; round++) {
      for (const pid of mine()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await sleepMs(100);
    }
    for (const child of this.children) await exitCode(child, 10_000);
    await waitUntil(() => mine().length === 0, 30_000, 'the end of the shell and its web view processes');
    if (existsSync(this.root)) rmSync(this.root, { recursive: true, force: true });
  }
}

const sleepMs = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** The running processes (zombies left out: they write nothing more) whose environment holds `entry`. */
function processesWithEnvironment(entry: string): number[] {
  const pids: number[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    let environment: string;
    try {
      environment = readFileSync(`/proc/${name}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (!environment.split('\0').includes(Buffer.from(entry, 'utf8').toString('latin1'))) continue;
    const state = stateOf(Number(name));
    if (state !== undefined && state !== 'Z' && state !== 'X') pids.push(Number(name));
  }
  return pids;
}

/** A process's command name (at most 15 characters), from /proc/PID/comm. */
function commandName(pid: number): string | undefined {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return undefined;
  }
}

/** A process's state letter from /proc/PID/stat ("pid (comm) S ..."); undefined once it is gone. */
function stateOf(pid: number): string | undefined {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
  } catch {
    return undefined;
  }
}

/** The exit code of a child, or undefined when it runs past `limitMs`. */
export function exitCode(child: ChildProcess, limitMs: number): Promise<number | null | undefined> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(undefined), limitMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}
