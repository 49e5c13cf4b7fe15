import { describe, expect, it } from 'vitest';
import { memoryStorage } from '../platform/storage';
import { CRASHES_KEY, LOGS_KEY, createLocalDiagnostics } from './local-store';

function clock(start = Date.UTC(2026, 0, 1)) {
  let t = start;
  return () => new Date((t += 1000));
}

describe('local diagnostics store', () => {
  it('starts with its two bootstrap logs and two telemetry records, once', () => {
    const storage = memoryStorage();
    const store = createLocalDiagnostics(storage, clock());
    expect(store.listLogs().map((l) => l.message)).toEqual([
      '浏览器 Mock 诊断链路已准备，可执行日志、遥测与崩溃演练。',
      '诊断仓已初始化，等待后续接入真实宿主日志源。',
    ]);
    expect(store.listLogs()[1].details).toEqual({ storage_mode: 'memory' });
    expect(store.listTelemetryEvents().map((e) => e.name)).toEqual(['diagnostics.ready', 'platform.bootstrap']);
    createLocalDiagnostics(storage, clock(Date.UTC(2026, 0, 2)));
    expect(store.listLogs()).toHaveLength(2);
  });

  it('keeps the newest 80 by creation time and removes unparsable text', () => {
    const storage = memoryStorage();
    storage.set(LOGS_KEY, '[{broken');
    const store = createLocalDiagnostics(storage, clock());
    for (let i = 0; i < 100; i++) store.recordLog({ category: 'c', message: `m${i}` });
    const logs = store.listLogs();
    expect(logs).toHaveLength(80);
    expect(logs[0].message).toBe('m99');
    expect(logs[0].log_id).toMatch(/^log-/);
    expect(logs[0].level).toBe('info');
  });

  it('records a crash with its log, and a value that is not an error by its text', () => {
    const storage = memoryStorage();
    const store = createLocalDiagnostics(storage, clock());
    const error = new Error('渲染失败');
    store.captureCrash('window.error', error);
    store.captureCrash('window.unhandledrejection', undefined);
    expect(store.listCrashRecords().map((c) => [c.source, c.message, c.handled, c.stack === undefined])).toEqual([
      ['window.unhandledrejection', '未知异常', false, true],
      ['window.error', '渲染失败', false, false],
    ]);
    expect(store.listLogs()[1]).toMatchObject({ level: 'error', category: 'window.error', message: '渲染失败', details: { stack: error.stack } });
    expect(JSON.parse(storage.get(CRASHES_KEY)!)[0].crash_id).toMatch(/^crash-/);
    expect(store.getExportPreview()).toMatchObject({ job_id: 'diag-preview-pending', status: 'queued', crash_count: 2 });
  });
});
