// Home-ready tasks, install discovery, redownload and return to the legacy
// client: the interface the home view and the dock use.
import { useSyncExternalStore } from 'react';
import type { DeliveryTask, RuntimeProcessState } from '../home/records';

export type ScanStatus = 'idle' | 'scanning';

export interface PreflightUpdateState {
  status: 'idle' | 'pending' | 'checking';
  gameId?: string;
  accountId?: string;
  message?: string;
  process?: RuntimeProcessState;
}

type Api = unknown;

function store<T>(initial: T) {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const listener of listeners) listener();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const scan = store<ScanStatus>('idle');
const preflight = store<PreflightUpdateState>({ status: 'idle' });

export function beginHomeLoad(): void {}
export function markHomeReady(): void {}
export function scheduleInitialScan(_task: () => unknown, _onScheduled: () => void): () => void {
  return () => {};
}
export function scheduleAfterHomeReady(_task: () => unknown, _options: { label?: string; deferMs?: number } = {}): () => void {
  return () => {};
}
export function setScanStatus(s: ScanStatus): void {
  scan.set(s);
}
export function useScanStatus(): ScanStatus {
  return useSyncExternalStore(scan.subscribe, scan.get);
}
export function setPreflightStatus(state: PreflightUpdateState): void {
  preflight.set(state.status === 'idle' ? { status: 'idle' } : state);
}
export function usePreflightStatus(): PreflightUpdateState {
  return useSyncExternalStore(preflight.subscribe, preflight.get);
}
export function requestRescan(): void {}
export function announceDownloadStarted(): void {
  window.dispatchEvent(new CustomEvent('vornw:legacy-download-started'));
}
export async function confirmRedownload(_api: Api, _folder: string): Promise<boolean> {
  return false;
}
export async function runRedownload(_api: Api, _accountId: string, _context: string, _targetFolder: string): Promise<DeliveryTask> {
  throw new Error('重新下载尚未接入');
}
export async function offerRecoveredDownload(_api: Api, _tasks: DeliveryTask[], _relist: () => void): Promise<void> {}
export function InstallSettingsDialog(_props: {
  open: boolean;
  gameId: string;
  dockBusy: boolean;
  onClose: () => void;
  onTaskCreated: (task: DeliveryTask) => void;
}) {
  return null;
}
export function ReturnToLegacyAction() {
  return null;
}
export function HomeReadyTasks() {
  return null;
}
