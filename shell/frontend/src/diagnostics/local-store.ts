// The page's own diagnostics records in local storage: the newest 80 logs,
// telemetry events and crashes, beside the shell's file log.
import { readJson, writeJson, type PageStorage } from '../platform/storage';

export const LOGS_KEY = 'vornw-platform-next.diagnostics.logs.v1';
export const TELEMETRY_KEY = 'vornw-platform-next.diagnostics.telemetry.v1';
export const CRASHES_KEY = 'vornw-platform-next.diagnostics.crashes.v1';
export const PACKAGES_KEY = 'vornw-platform-next.diagnostics.packages.v1';
export const RECORD_LIMIT = 80;

export interface LogRecord {
  log_id: string;
  level: string;
  category: string;
  message: string;
  created_at: string;
  details?: unknown;
}

export interface TelemetryRecord {
  event_id: string;
  name: string;
  category: string;
  created_at: string;
  properties?: Record<string, unknown>;
}

export interface CrashRecord {
  crash_id: string;
  source: string;
  message: string;
  created_at: string;
  handled: boolean;
  stack?: string;
}

export function uniqueId(word: string): string {
  const uuid = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : undefined;
  return `${word}-${uuid ?? `${Date.now()}-${Math.random().toString(36).slice(2, 10).padEnd(8, '0')}`}`;
}

export function createLocalDiagnostics(storage: PageStorage, now: () => Date = () => new Date()) {
  const list = <T extends { created_at: string }>(key: string): T[] => {
    const value = readJson<T[]>(storage, key);
    return Array.isArray(value) ? value : [];
  };
  const put = <T extends { created_at: string }>(key: string, record: T): T => {
    const next = [record, ...list<T>(key)]
      .sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0))
      .slice(0, RECORD_LIMIT);
    writeJson(storage, key, next);
    return record;
  };

  const store = {
    recordLog(entry: { level?: string; category: string; message: string; details?: unknown }) {
      return put<LogRecord>(LOGS_KEY, {
        log_id: uniqueId('log'),
        level: entry.level ?? 'info',
        category: entry.category,
        message: entry.message,
        created_at: now().toISOString(),
        details: entry.details,
      });
    },
    recordTelemetry(event: { name: string; category: string; properties?: Record<string, unknown> }) {
      return put<TelemetryRecord>(TELEMETRY_KEY, { event_id: uniqueId('telemetry'), created_at: now().toISOString(), ...event });
    },
    recordCrash(crash: { source: string; message: string; handled: boolean; stack?: string }) {
      const record = put<CrashRecord>(CRASHES_KEY, { crash_id: uniqueId('crash'), created_at: now().toISOString(), ...crash });
      store.recordLog({ level: 'error', category: crash.source, message: crash.message, details: crash.stack ? { stack: crash.stack } : undefined });
      return record;
    },
    captureCrash(source: string, error: unknown, handled = false) {
      if (error instanceof Error) return store.recordCrash({ source, message: error.message, handled, stack: error.stack });
      const message = error === undefined || error === null || error === '' ? '未知异常' : String(error);
      return store.recordCrash({ source, message, handled });
    },
    listLogs: () => list<LogRecord>(LOGS_KEY),
    listTelemetryEvents: () => list<TelemetryRecord>(TELEMETRY_KEY),
    listCrashRecords: () => list<CrashRecord>(CRASHES_KEY),
    listPackages: () => list<{ created_at: string; job_id: string }>(PACKAGES_KEY),
    getExportPreview() {
      const newest = store.listPackages()[0];
      if (newest) return newest;
      return {
        job_id: 'diag-preview-pending',
        status: 'queued',
        note: '当前还没有诊断包导出记录，可先执行一次导出。',
        log_count: store.listLogs().length,
        telemetry_count: store.listTelemetryEvents().length,
        crash_count: store.listCrashRecords().length,
      };
    },
    simulateCrashCapture() {
      const crash = store.recordCrash({ source: 'diagnostics.simulated', message: '模拟崩溃演练：诊断页主动触发的受控异常。', handled: true });
      store.recordTelemetry({ name: 'diagnostics.simulated_crash', category: 'diagnostics', properties: {} });
      return crash;
    },
  };

  if (store.listLogs().length === 0) {
    store.recordLog({ category: 'platform.bootstrap', message: '诊断仓已初始化，等待后续接入真实宿主日志源。', details: { storage_mode: storage.mode } });
    store.recordLog({ category: 'platform.bootstrap', message: '浏览器 Mock 诊断链路已准备，可执行日志、遥测与崩溃演练。' });
  }
  if (store.listTelemetryEvents().length === 0) {
    store.recordTelemetry({ name: 'platform.bootstrap', category: 'platform', properties: { mode: 'browser-mock' } });
    store.recordTelemetry({ name: 'diagnostics.ready', category: 'diagnostics', properties: { version: '0.1.0' } });
  }
  return store;
}

export type LocalDiagnostics = ReturnType<typeof createLocalDiagnostics>;

let browserHooksInstalled = false;

/** Once per page: uncaught errors and unhandled rejections become crash records. */
export function installBrowserHooks(store: LocalDiagnostics): void {
  if (browserHooksInstalled || typeof window === 'undefined') return;
  browserHooksInstalled = true;
  window.addEventListener('error', (event) => {
    store.captureCrash('window.error', event.error ?? (event.message || '未知前端异常'));
  });
  window.addEventListener('unhandledrejection', (event) => {
    store.captureCrash('window.unhandledrejection', event.reason);
  });
}
