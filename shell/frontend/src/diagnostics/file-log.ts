// The page's entries in the shell's daily log, written through
// `diagnostics_write_log` one after another on a single chain so that the log
// keeps their order. Nothing on this path writes to the console: a console
// hook would write again, and a failed write is simply dropped.
import { invoke, isDesktopHost } from '../host/core';
import {
  MESSAGE_LIMIT,
  TEXT_LIMIT,
  collapse,
  consoleArgumentText,
  sanitizeDetails,
  summarizeControl,
  summarizeElement,
  summarizeRoute,
} from './sanitize';

export type LogLevel = 'info' | 'warning' | 'error';

export interface FileLogEntry {
  level: LogLevel;
  category: string;
  message: string;
  details?: Record<string, unknown>;
}

/** Least time between two logged clicks. */
export const CLICK_INTERVAL_MS = 200;

let chain: Promise<void> = Promise.resolve();

export function buildEntry(level: LogLevel, category: string, message: string, details?: unknown): FileLogEntry {
  const entry: FileLogEntry = { level, category, message: collapse(String(message ?? ''), MESSAGE_LIMIT) };
  const cleaned = sanitizeDetails(details);
  if (cleaned !== undefined) entry.details = cleaned;
  return entry;
}

/**
 * Queues one entry; the promise settles after its command call and never
 * rejects. Outside the desktop host nothing is written.
 */
export function writeFileLog(level: LogLevel, category: string, message: string, details?: unknown): Promise<void> {
  if (!isDesktopHost()) return Promise.resolve();
  let entry: FileLogEntry;
  try {
    entry = buildEntry(level, category, message, details);
  } catch {
    return Promise.resolve();
  }
  const write = chain.then(() => invoke('diagnostics_write_log', { request: entry })).then(
    () => undefined,
    () => undefined,
  );
  chain = write;
  return write;
}

/** Info entry of the install flows: "[tag] text" under `legacy.install.ui`. */
export function logInstallInfo(tag: string, text: string, details?: Record<string, unknown>): Promise<void> {
  return writeFileLog('info', 'legacy.install.ui', `[${tag}] ${text}`, details);
}

/** Error entry that adds the error's text to the details. */
export function logError(category: string, message: string, error: unknown, details: Record<string, unknown> = {}): Promise<void> {
  const text = error instanceof Error ? error.message : error === undefined || error === null ? '' : String(error);
  return writeFileLog('error', category, message, { ...details, error: text || 'unknown error' });
}

declare global {
  interface Window {
    __VORNW_FILE_LOG__?: (level: LogLevel, category: string, message: string, details?: unknown) => Promise<void>;
  }
}

let installed = false;

function currentRoute() {
  return summarizeRoute(window.location);
}

function hookConsole(method: 'warn' | 'error', level: LogLevel) {
  const original = console[method];
  console[method] = (...args: unknown[]) => {
    original.apply(console, args);
    try {
      const message = collapse(args.map(consoleArgumentText).join(' '), TEXT_LIMIT);
      void writeFileLog(level, `console.${method}`, message, { args });
    } catch {
      // The console itself has already shown the message.
    }
  };
}

function hookHistory() {
  const navigated = (kind: string) => {
    void writeFileLog('info', 'user.navigation', '页面路由变化。', { kind, route: currentRoute() });
  };
  for (const kind of ['pushState', 'replaceState'] as const) {
    const original = history[kind];
    history[kind] = function (this: History, ...args: Parameters<History['pushState']>) {
      const result = original.apply(this, args);
      navigated(kind);
      return result;
    };
  }
  window.addEventListener('popstate', () => navigated('popstate'));
  window.addEventListener('hashchange', () => navigated('hashchange'));
}

function hookUser() {
  let lastClick = Number.NEGATIVE_INFINITY;
  document.addEventListener(
    'click',
    (event) => {
      const now = Date.now();
      if (now - lastClick < CLICK_INTERVAL_MS) return;
      lastClick = now;
      const target = event.target instanceof Element ? summarizeElement(event.target) : null;
      void writeFileLog('info', 'user.click', '用户点击界面元素。', {
        target,
        route: currentRoute(),
        pointer: { x: event.clientX, y: event.clientY, button: event.button },
      });
    },
    true,
  );
  document.addEventListener(
    'change',
    (event) => {
      if (!(event.target instanceof Element)) return;
      void writeFileLog('info', 'user.change', '用户修改表单控件。', {
        target: summarizeElement(event.target),
        route: currentRoute(),
        control: summarizeControl(event.target),
      });
    },
    true,
  );
  document.addEventListener(
    'submit',
    (event) => {
      if (!(event.target instanceof Element)) return;
      void writeFileLog('info', 'user.submit', '用户提交表单。', { target: summarizeElement(event.target), route: currentRoute() });
    },
    true,
  );
}

function hookWindow() {
  window.addEventListener('error', (event) => {
    void writeFileLog('error', 'window.error', event.message || '前端异常', {
      filename: event.filename,
      lineno: event.lineno,
      colno: event.colno,
      error: event.error,
    });
  });
  window.addEventListener('unhandledrejection', (event) => {
    void writeFileLog('error', 'window.unhandledrejection', '未处理的 Promise 异常。', { reason: event.reason });
  });
  window.addEventListener('beforeunload', () => {
    void writeFileLog('info', 'platform.lifecycle', '窗口即将卸载。', { href: window.location.href });
  });
  document.addEventListener('visibilitychange', () => {
    void writeFileLog('info', 'platform.lifecycle', '窗口可见性变化。', {
      visibility_state: document.visibilityState,
      href: window.location.href,
    });
  });
}

/**
 * Once per page and inside the desktop host only: the global writer, the
 * hooks, and the first entry. Returns the promise of that entry.
 */
export function installFileLog(): Promise<void> {
  if (installed || !isDesktopHost()) return Promise.resolve();
  installed = true;
  window.__VORNW_FILE_LOG__ = writeFileLog;
  hookConsole('warn', 'warning');
  hookConsole('error', 'error');
  hookWindow();
  hookUser();
  hookHistory();
  return writeFileLog('info', 'platform.bootstrap', '前端文件日志已启动。', {
    href: window.location.href,
    user_agent: navigator.userAgent,
  });
}
