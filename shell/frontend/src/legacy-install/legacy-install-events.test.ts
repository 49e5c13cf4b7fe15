import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../test/fake-host/install';
import {
  PREFLIGHT_STATUS_EVENT,
  beginHomeLoad,
  getPreflightStatus,
  markHomeReady,
  resetHomeReadyStateForTesting,
  scheduleAfterHomeReady,
  scheduleInitialScan,
  setPreflightStatus,
} from './legacy-install-events';

let fake: ReturnType<typeof installFakeHost>;

beforeEach(() => {
  vi.useFakeTimers();
  resetHomeReadyStateForTesting();
  fake = installFakeHost();
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeHost();
});

const logMessages = async () => {
  await vi.runAllTimersAsync();
  return fake.calls.filter((c) => c.name === 'diagnostics_write_log').map((c) => (c.args.request as { message: string }).message);
};

describe('the home-ready scheduler', () => {
  it('runs the first-open scan 3 s after the home content is ready, once', async () => {
    beginHomeLoad();
    const task = vi.fn();
    const scheduled = vi.fn();
    scheduleInitialScan(task, scheduled);
    vi.advanceTimersByTime(10_000);
    expect(scheduled).not.toHaveBeenCalled();
    markHomeReady();
    expect(scheduled).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2999);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    markHomeReady();
    vi.advanceTimersByTime(10_000);
    expect(task).toHaveBeenCalledTimes(1);
    expect(scheduled).toHaveBeenCalledTimes(1);
    expect(await logMessages()).toEqual([
      '[scan.schedule] 等待主页内容加载完成后再扫描本地客户端',
      '[scan.schedule] 主页内容已加载，准备调度本地客户端扫描',
      '[scan.schedule] 开始执行延后本地客户端扫描',
      '[scan.schedule] 主页内容已加载，准备调度本地客户端扫描',
    ]);
  });

  it('a task scheduled before a home reload waits for the new content', () => {
    beginHomeLoad();
    markHomeReady();
    beginHomeLoad();
    const task = vi.fn();
    scheduleAfterHomeReady(task, { deferMs: 0 });
    vi.advanceTimersByTime(5000);
    expect(task).not.toHaveBeenCalled();
    markHomeReady();
    vi.advanceTimersByTime(0);
    expect(task).toHaveBeenCalledTimes(1);
  });

  it('starts at once when the content is already ready, and a cancel stops the timer', async () => {
    beginHomeLoad();
    markHomeReady();
    const task = vi.fn();
    const cancel = scheduleAfterHomeReady(task, { label: '登录后后台游戏更新' });
    vi.advanceTimersByTime(2000);
    cancel();
    cancel();
    vi.advanceTimersByTime(5000);
    expect(task).not.toHaveBeenCalled();
    expect((await logMessages()).slice(2)).toEqual(['[home.ready.schedule] 取消登录后后台游戏更新']);
  });
});

describe('the post-login update state', () => {
  it('idle resets the state; every change is sent as a page event', () => {
    const seen: unknown[] = [];
    const onEvent = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener(PREFLIGHT_STATUS_EVENT, onEvent);
    setPreflightStatus({ status: 'pending', gameId: '82', accountId: 'a1', message: '正在准备检查游戏客户端更新' });
    setPreflightStatus({ status: 'idle', gameId: '82', accountId: 'a1', message: 'x' });
    window.removeEventListener(PREFLIGHT_STATUS_EVENT, onEvent);
    expect(seen).toEqual([{ status: 'pending', gameId: '82', accountId: 'a1', message: '正在准备检查游戏客户端更新' }, { status: 'idle' }]);
    expect(getPreflightStatus()).toEqual({ status: 'idle' });
  });
});
