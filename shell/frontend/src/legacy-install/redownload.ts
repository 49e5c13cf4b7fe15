// Redownloading the game: the double danger confirmation, clearing the old
// installation and creating the download task; and the prompt that resumes a
// download an earlier run left unfinished.
import { logError, logInstallInfo } from '../diagnostics/file-log';
import { tasksOf as listedTasks, type SharedApi } from '../platform/shared-api';
import { SERVED_GAME_ID } from '../platform/served-game';
import { defaultInstallPath } from '../settings';
import { requestConfirm } from '../shell/frame';
import { announceDownloadStarted } from './legacy-install-events';
import { formatDownloadSize } from './format';
import type { DeliveryTask, DeliveryTaskCreateRequest } from './records';

export type { DeliveryTask };

export const RECOVERED_TASK_PREFIX = `delivery-recovered-${SERVED_GAME_ID}-`;
const UNFINISHED_STATUSES = ['paused', 'queued', 'preparing', 'downloading', 'installing'];

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

export function tasksOf(reply: DeliveryTask[] | null | undefined): DeliveryTask[] {
  return listedTasks(reply);
}

/** A download of the game that the delivery recovered from an earlier run and that is not finished. */
export function isUnfinishedDownload(task: DeliveryTask): boolean {
  return (
    task.game_id === SERVED_GAME_ID &&
    task.task_type === 'download' &&
    typeof task.task_id === 'string' &&
    task.task_id.startsWith(RECOVERED_TASK_PREFIX) &&
    UNFINISHED_STATUSES.includes(task.status)
  );
}

/** True when the game has an unfinished download of an earlier run. */
export async function hasUnfinishedDownload(api: SharedApi): Promise<boolean> {
  return tasksOf(await api.delivery.listTasks({ game_id: SERVED_GAME_ID })).some(isUnfinishedDownload);
}

/**
 * The folder a new download installs into, as the shell names it: the
 * recorded or found client's folder, else the shell's default install folder.
 * The built-in folder serves only when the shell cannot be asked.
 */
export async function downloadInstallFolder(api: SharedApi): Promise<string> {
  try {
    const folder = (await api.catalog.getLegacyInstall()).install_path?.trim();
    if (folder) return folder;
  } catch (error) {
    console.warn('[vornw-delivery] install folder read failed', error);
  }
  return defaultInstallPath;
}

export function redownloadMessage(folders: string | readonly string[]): string {
  const named = typeof folders === 'string' ? folders : folders.join('、');
  return `此操作会彻底删除文件夹 ${named} 下的全部文件，注意保存重要文件。确认要重新下载吗？`;
}

/**
 * Asks twice before a redownload. Both questions name every folder that the
 * shell's clearing will delete, as the shell lists them; when it would delete
 * none, the recorded folder (or else `folder`) is named, and without either
 * nothing needs asking. A failed read or a declined question answers false.
 */
export async function confirmRedownload(api: SharedApi, folder: string): Promise<boolean> {
  let folders: string[];
  try {
    const state = await api.catalog.getLegacyInstall();
    // A folder neither recorded nor usable is only where a download would go.
    const recorded = state.persisted || state.available ? state.install_path : undefined;
    const fallback = (recorded ?? folder).trim();
    folders = state.redownload_delete_folders?.length ? state.redownload_delete_folders : fallback ? [fallback] : [];
  } catch (error) {
    void logError('legacy.install.ui', '[redownload] 读取当前安装目录失败', error);
    return false;
  }
  if (folders.length === 0) return true;
  const message = redownloadMessage(folders);
  const first = await requestConfirm({ title: '重新下载确认', message, confirmLabel: '确认重新下载', cancelLabel: '取消', danger: true });
  if (!first) return false;
  return requestConfirm({
    title: '再次确认',
    message: `再次确认：${message}`,
    confirmLabel: '确认删除并重新下载',
    cancelLabel: '取消',
    danger: true,
  });
}

/** Clears the old installation and creates the download task; fails with the step's error. */
export async function runRedownload(api: SharedApi, accountId: string, context: string, targetFolder: string): Promise<DeliveryTask> {
  const target = targetFolder.trim();
  const request: DeliveryTaskCreateRequest = {
    game_id: SERVED_GAME_ID,
    task_type: 'download',
    source_policy: 'legacy-redownload',
    idempotency_key: `legacy-redownload-${accountId}-${Date.now()}`,
    install_path: target || (await downloadInstallFolder(api)),
  };
  void logInstallInfo('redownload', '开始重新下载流程', {
    context,
    account_id: accountId,
    source_policy: request.source_policy,
    idempotency_key: request.idempotency_key,
    install_path: request.install_path,
    download_path: target || undefined,
  });
  try {
    const cleared = await api.catalog.clearAndRedownload(target ? { install_path: target } : {});
    void logInstallInfo('redownload', '已清除历史安装配置', {
      context,
      cleared: cleared.cleared,
      install_path: cleared.install_path,
      deleted_folder: cleared.deleted_folder,
    });
    const task = await api.delivery.createTask(request);
    void logInstallInfo('redownload', '已创建下载任务', {
      context,
      task_id: task?.task_id,
      status: task?.status,
      pipeline_stage: task?.pipeline_stage,
      install_path: task?.install_path,
    });
    announceDownloadStarted();
    return task;
  } catch (error) {
    void logError('legacy.install.ui', '[redownload] 重新下载流程失败', error, {
      context,
      account_id: accountId,
      error_text: errorText(error),
    });
    throw error;
  }
}

export function recoveredDownloadMessage(task: DeliveryTask): string {
  const downloaded = formatDownloadSize(task.downloaded_bytes ?? 0);
  const total = task.total_bytes;
  if (typeof total === 'number' && total > 0) {
    const percent = Math.round(Math.min(100, Math.max(0, ((task.downloaded_bytes ?? 0) / total) * 100)));
    return `检测到上次未完成的游戏下载：已下载 ${downloaded}/${formatDownloadSize(total)}（${percent}%）。是否从上次进度继续下载？`;
  }
  return `检测到上次未完成的游戏下载，已下载 ${downloaded}。连接服务器后将显示完整进度，是否继续下载？`;
}

// Task ids already offered in this page.
const offered = new Set<string>();

/** Offers to resume a paused download of an earlier run, once per task id and page. */
export async function offerRecoveredDownload(api: SharedApi, tasks: DeliveryTask[], relist: () => void): Promise<void> {
  const task = tasks.find((candidate) => candidate.status === 'paused' && isUnfinishedDownload(candidate) && !offered.has(candidate.task_id));
  if (!task) return;
  offered.add(task.task_id);
  const confirmed = await requestConfirm({
    title: '发现未完成的游戏下载',
    message: recoveredDownloadMessage(task),
    confirmLabel: '继续下载',
    cancelLabel: '稍后再说',
  });
  if (!confirmed) return;
  try {
    await api.delivery.resumeTask(task.task_id);
    relist();
  } catch (error) {
    console.warn('[vornw-delivery] recovered download resume failed', error);
  }
}

export function forgetOfferedDownloadsForTesting(): void {
  offered.clear();
}
