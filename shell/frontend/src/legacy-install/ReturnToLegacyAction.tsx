// "返回旧版": cancels the game's downloads, starts the older client (or its
// restore) and shows the restore's progress, which the page follows for as
// long as the frame lives.
import { useEffect, useSyncExternalStore } from 'react';
import { Button } from '../app-shell-store/ui-kit';
import { logError, logInstallInfo } from '../diagnostics/file-log';
import { listen } from '../host/event';
import type { LegacyRestoreProgress } from '../platform/records';
import type { SharedApi } from '../platform/shared-api';
import { useSharedApi } from '../platform/shared-api-context';
import { SERVED_GAME_ID } from '../platform/served-game';
import { InstallModal } from './dialog-parts';
import { clampRate, formatRestoreSize } from './format';
import { errorText, tasksOf } from './redownload';

export const RESTORE_EVENT = 'vornw:legacy-launcher-restore';
export const RESTORE_RUNNING_TEXT = '旧版拉力网恢复正在进行中，请稍候。';
const CANCELLED_STATUSES = ['queued', 'preparing', 'downloading', 'installing', 'paused'];
const CLOSABLE_STATUSES = ['success', 'failed', 'warning'];

export interface RestoreDialogState {
  open: boolean;
  status: string;
  message: string;
  rate: number;
  downloaded?: number;
  total?: number;
  canClose: boolean;
}

const CLOSED: RestoreDialogState = { open: false, status: 'checking', message: '', rate: 0, canClose: true };

// The dialog's state is the page's: restore events arrive whichever view is shown.
let dialog: RestoreDialogState = CLOSED;
const listeners = new Set<() => void>();
function setDialog(next: RestoreDialogState) {
  dialog = next;
  for (const listener of [...listeners]) listener();
}
/** The return-to-legacy dialog as it is now. */
export const restoreDialog = () => dialog;
const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

export function restoreStatusLabel(status: string): string {
  switch (status) {
    case 'checking':
      return '检查中';
    case 'downloading':
      return '下载中';
    case 'installing':
      return '安装中';
    case 'success':
      return '已完成';
    case 'failed':
      return '恢复失败';
    case 'warning':
      return '需要处理';
    default:
      return '处理中';
  }
}

const optionalNumber = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

/** The dialog that one restore event shows; a value of the wrong kind counts as not given. */
export function restoreDialogOf(payload: unknown): RestoreDialogState {
  const field = (key: keyof LegacyRestoreProgress): unknown =>
    payload !== null && typeof payload === 'object' ? Reflect.get(payload, key) : undefined;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const status = text(field('status'));
  return {
    open: true,
    status,
    message: text(field('message')),
    rate: clampRate(field('progress_rate')),
    downloaded: optionalNumber(field('downloaded_bytes')),
    total: optionalNumber(field('total_bytes')),
    canClose: CLOSABLE_STATUSES.includes(status),
  };
}

let restoreListening = false;
// The message of the last restore event: a restore already running keeps it.
let lastRestoreMessage = '';

/** Follows the restore events from now on, once per page. */
export function followRestoreEvents(): void {
  if (restoreListening) return;
  restoreListening = true;
  listen(RESTORE_EVENT, (payload) => {
    const next = restoreDialogOf(payload);
    lastRestoreMessage = next.message;
    setDialog(next);
  }).catch((error) => {
    console.warn('[vornw-launcher] 监听旧版恢复事件失败', error);
    setDialog({ open: true, status: 'failed', message: '旧版恢复进度监听失败，请稍后重试。', rate: 0, canClose: true });
  });
}

async function cancelDownloads(api: SharedApi): Promise<void> {
  let tasks;
  try {
    tasks = tasksOf(await api.delivery.listTasks({ game_id: SERVED_GAME_ID }));
  } catch (error) {
    void logError('legacy.install.ui', '[legacy.switch] 切换旧版前查询下载任务失败', error, { game_id: SERVED_GAME_ID });
    return;
  }
  const cancelled = tasks.filter((task) => task.task_type === 'download' && CANCELLED_STATUSES.includes(task.status));
  if (cancelled.length === 0) return;
  void logInstallInfo('legacy.switch', '切换旧版前取消新拉力网下载任务', { task_ids: cancelled.map((task) => task.task_id) });
  await Promise.all(
    cancelled.map((task) =>
      api.delivery.cancelTask(task.task_id).catch((error) => {
        void logError('legacy.install.ui', '[legacy.switch] 取消新拉力网下载任务失败', error, { task_id: task.task_id });
      }),
    ),
  );
}

/** Cancels the game's downloads, then starts the older client or its restore. */
export async function returnToLegacy(api: SharedApi): Promise<void> {
  setDialog({ open: true, status: 'checking', message: '正在检查旧版拉力网，请稍候。', rate: 0, canClose: false });
  await cancelDownloads(api);
  try {
    const reply = ((await api.catalog.openOrRestoreLegacyLauncher()) ?? {}) as { status?: string; message?: string };
    if (reply.status === 'launched') setDialog(CLOSED);
    else if (reply.status === 'restore_started') setDialog({ open: true, status: 'downloading', message: RESTORE_RUNNING_TEXT, rate: 0, canClose: false });
    else if (reply.status === 'restore_in_progress') setDialog({ ...dialog, open: true, message: lastRestoreMessage || RESTORE_RUNNING_TEXT, canClose: false });
  } catch (error) {
    setDialog({ open: true, status: 'failed', message: `返回旧版失败：${errorText(error) || '请稍后重试。'}`, rate: 0, canClose: true });
  }
}

export function ReturnToLegacyDialog() {
  const state = useSyncExternalStore(subscribe, restoreDialog);
  if (!state.open) return null;
  const rate = Math.round(state.rate);
  return (
    <InstallModal title="返回旧版" className="legacy-restore-dialog" onEscape={state.canClose ? () => setDialog(CLOSED) : undefined}>
      <h3 className="legacy-restore-message">{state.message}</h3>
      <span className="legacy-restore-status">{restoreStatusLabel(state.status)}</span>
      <div className="legacy-restore-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={rate}>
        <div className="legacy-restore-bar-fill" style={{ width: `${rate}%` }} />
      </div>
      <p className="legacy-restore-progress">
        {state.status === 'downloading' ? `${formatRestoreSize(state.downloaded)} / ${formatRestoreSize(state.total)}` : `${rate}%`}
      </p>
      <p className="legacy-restore-percent">{rate}%</p>
      {state.canClose ? (
        <Button variant="primary" onClick={() => setDialog(CLOSED)}>
          关闭
        </Button>
      ) : null}
    </InstallModal>
  );
}

/** The side action "返回旧版" with its dialog. */
export function ReturnToLegacyAction() {
  const api = useSharedApi();
  useEffect(followRestoreEvents, []);
  return (
    <>
      <button type="button" className="legacy-return-action" onClick={() => void returnToLegacy(api)}>
        返回旧版
      </button>
      <ReturnToLegacyDialog />
    </>
  );
}

export function resetRestoreDialogForTesting(): void {
  restoreListening = false;
  lastRestoreMessage = '';
  setDialog(CLOSED);
}
