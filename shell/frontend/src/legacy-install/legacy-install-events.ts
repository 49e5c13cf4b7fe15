// The home-ready scheduler and the page-wide statuses of the install flows.
// Heavy work waits until the home view reports that its content has loaded:
// each mount of the home view starts a new generation, and a task waits for a
// generation at least as new as the one it was scheduled in.
import { useSyncExternalStore } from 'react';
import { logInstallInfo } from '../diagnostics/file-log';

export const HOME_READY_EVENT = 'vornw:launcher-home-ready';
export const SCAN_STATUS_EVENT = 'vornw:legacy-install-scan-status';
export const PREFLIGHT_STATUS_EVENT = 'vornw:legacy-preflight-update-status';
export const RESCAN_EVENT = 'vornw:legacy-install-rescan';
export const DOWNLOAD_STARTED_EVENT = 'vornw:legacy-download-started';

export const DEFAULT_HOME_READY_DELAY_MS = 3000;
export const DEFAULT_HOME_READY_LABEL = '首页就绪后任务';

export type ScanStatus = 'idle' | 'scanning';

import type { RuntimeProcessState } from './records';

export type { RuntimeProcessState };

export interface PreflightUpdateState {
  status: 'idle' | 'pending' | 'checking';
  gameId?: string;
  accountId?: string;
  message?: string;
  process?: RuntimeProcessState;
}

let generation = 0;
let readyGeneration = 0;

function dispatch(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Starts a new home load; tasks scheduled from now on wait for its content. */
export function beginHomeLoad(): void {
  generation += 1;
  readyGeneration = 0;
  void logInstallInfo('scan.schedule', '等待主页内容加载完成后再扫描本地客户端', { generation });
}

/** The home content of the current load is ready. */
export function markHomeReady(): void {
  readyGeneration = generation;
  void logInstallInfo('scan.schedule', '主页内容已加载，准备调度本地客户端扫描');
  dispatch(HOME_READY_EVENT, { generation: readyGeneration });
}

interface ScheduleLog {
  tag: string;
  started: string;
  startedDetails?: Record<string, unknown>;
  cancelled: string;
}

// Waits for a ready generation at least `wanted`, then calls `onReady` and
// runs the task `delayMs` later, once. The result cancels both waits.
function afterReady(task: () => unknown, delayMs: number, log: ScheduleLog, onReady?: () => void): () => void {
  const wanted = generation;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let done = false;
  const stopListening = () => window.removeEventListener(HOME_READY_EVENT, onEvent);
  const start = () => {
    if (done || timer !== undefined) return;
    stopListening();
    onReady?.();
    timer = setTimeout(() => {
      done = true;
      void logInstallInfo(log.tag, log.started, log.startedDetails);
      void task();
    }, delayMs);
  };
  function onEvent(event: Event) {
    const ready = Number((event as CustomEvent<{ generation?: unknown }>).detail?.generation ?? 0);
    if (ready >= wanted) start();
  }
  window.addEventListener(HOME_READY_EVENT, onEvent);
  if (readyGeneration > 0 && readyGeneration >= wanted) start();
  return () => {
    if (done) return;
    done = true;
    stopListening();
    if (timer !== undefined) clearTimeout(timer);
    void logInstallInfo(log.tag, log.cancelled);
  };
}

/** Runs the first-open scan 3 s after the home content is ready; `onScheduled` when it is. */
export function scheduleInitialScan(task: () => unknown, onScheduled: () => void): () => void {
  return afterReady(
    task,
    DEFAULT_HOME_READY_DELAY_MS,
    { tag: 'scan.schedule', started: '开始执行延后本地客户端扫描', startedDetails: { trigger: 'home-ready' }, cancelled: '取消延后本地客户端扫描' },
    onScheduled,
  );
}

/** Runs `task` `deferMs` (3 s) after the home content is ready. */
export function scheduleAfterHomeReady(task: () => unknown, options: { label?: string; deferMs?: number } = {}): () => void {
  const label = options.label ?? DEFAULT_HOME_READY_LABEL;
  return afterReady(task, options.deferMs ?? DEFAULT_HOME_READY_DELAY_MS, {
    tag: 'home.ready.schedule',
    started: `开始执行${label}`,
    cancelled: `取消${label}`,
  });
}

// A page-wide value with its subscribers, for the React hooks.
function pageValue<T>(initial: T) {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const scanStatus = pageValue<ScanStatus>('idle');
const IDLE_PREFLIGHT: PreflightUpdateState = { status: 'idle' };
const preflightStatus = pageValue<PreflightUpdateState>(IDLE_PREFLIGHT);

export function setScanStatus(status: ScanStatus): void {
  scanStatus.set(status);
  void logInstallInfo('scan.status', `扫描状态 -> ${status}`);
  dispatch(SCAN_STATUS_EVENT, { status });
}

export function getScanStatus(): ScanStatus {
  return scanStatus.get();
}

export function useScanStatus(): ScanStatus {
  return useSyncExternalStore(scanStatus.subscribe, scanStatus.get);
}

export function setPreflightStatus(state: PreflightUpdateState): void {
  const next = state.status === 'idle' ? IDLE_PREFLIGHT : { ...state };
  preflightStatus.set(next);
  void logInstallInfo('runtime.preflight_update.status', `登录后更新预检状态 -> ${next.status}`, {
    game_id: next.gameId,
    account_id: next.accountId,
    process_status: next.process?.status,
    message: next.message,
  });
  dispatch(PREFLIGHT_STATUS_EVENT, next);
}

export function getPreflightStatus(): PreflightUpdateState {
  return preflightStatus.get();
}

export function usePreflightStatus(): PreflightUpdateState {
  return useSyncExternalStore(preflightStatus.subscribe, preflightStatus.get);
}

/** Asks the install discovery for a manual scan. */
export function requestRescan(): void {
  dispatch(RESCAN_EVENT);
}

/** Tells the page that a download task was just created. */
export function announceDownloadStarted(): void {
  dispatch(DOWNLOAD_STARTED_EVENT);
}

/** Puts the page-wide state back to its start (a fresh page). */
export function resetHomeReadyStateForTesting(): void {
  generation = 0;
  readyGeneration = 0;
  scanStatus.set('idle');
  preflightStatus.set(IDLE_PREFLIGHT);
}
