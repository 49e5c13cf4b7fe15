// The dock's download actions: create, resume or retry the game's download
// (with the update telemetry), pause and resume from the progress area, and
// the download's progress telemetry in 10 % steps.
import { useCallback, useEffect } from 'react';
import type { ActiveSession, NoticeTone } from '../app-shell-store/store';
import { confirmRedownload, downloadInstallFolder, runRedownload } from '../legacy-install';
import { SERVED_GAME_ID } from '../platform/served-game';
import type { SharedApi } from '../platform/shared-api';
import { elapsedSince, startTimer, trackDownloadProgress, trackEvent } from '../telemetry/telemetry';
import { downloadPercent, type DockFlags } from './dock-rules';
import { messageOf } from './dock-support';
import type { CatalogGameDetail, DeliveryTask, DeliveryTaskCreateRequest } from './records';

const DOWNLOAD_FAILED = '下载任务创建失败，请稍后重试。';

export interface DockDownloadInputs {
  api: SharedApi;
  gameId: string;
  gameName: string | undefined;
  session: ActiveSession | null;
  detail: CatalogGameDetail | null;
  current: DeliveryTask | null;
  mode: DockFlags['mode'];
  busy: boolean;
  setBusy: (busy: boolean) => void;
  setTask: (update: (previous: DeliveryTask | null) => DeliveryTask | null) => void;
  takeTask: (task: DeliveryTask) => void;
  listTasks: () => Promise<void>;
  notify: (tone: NoticeTone, message: string) => void;
}

export function useDockDownload(inputs: DockDownloadInputs) {
  const { api, gameId, gameName, session, detail, current, mode, busy, setBusy, setTask, takeTask, listTasks, notify } = inputs;

  // Download progress in 10 % steps.
  useEffect(() => {
    if (!current || !detail) return;
    trackDownloadProgress(api, current, downloadPercent(current), {
      game_id: gameId,
      manifest_version: detail.game.manifest_version,
      latest_version: detail.game.latest_version,
    });
  }, [api, current, detail, gameId]);

  const download = useCallback(async () => {
    if (!session || !detail) return;
    const target = current;
    if (mode === 'download-retry' && target?.pipeline_stage !== 'update') {
      if (!(await confirmRedownload(api, target?.install_path ?? ''))) return;
    }
    setBusy(true);
    const timer = startTimer();
    const versions = { game_id: gameId, current_version: detail.game.manifest_version, target_version: detail.game.latest_version, action: mode };
    const tracksUpdate = mode === 'download-create' || mode === 'download-retry';
    const sendUpdate = (options: Parameters<typeof trackEvent>[2]) =>
      void trackEvent(api, options?.result ? 'rallynet_update_result' : 'rallynet_update_start', { category: 'game_update', ...options }).catch((error) =>
        console.warn('[vornw-telemetry] update telemetry failed', error),
      );
    if (tracksUpdate) sendUpdate({ properties: versions });
    try {
      if (mode === 'download-resume' && target) {
        const reply = await api.delivery.resumeTask(target.task_id);
        setTask((previous) => (previous?.task_id === target.task_id ? { ...previous, status: reply.status, error: undefined } : previous));
        notify('success', `已继续下载 ${gameName}。`);
      } else if (mode === 'download-retry' && target?.pipeline_stage === 'update') {
        await api.delivery.retryTask(target.task_id);
        await listTasks();
        return;
      } else if (mode === 'download-retry') {
        const created = await runRedownload(api, session.accountId, 'dock-download-retry', target?.install_path ?? '');
        takeTask(created);
        sendUpdate({ result: 'success', properties: { ...versions, duration_ms: elapsedSince(timer), task_id: created.task_id } });
      } else if (mode === 'download-create') {
        const key = `dock-delivery-${gameId}-${session.accountId}-${Date.now()}`;
        const request: DeliveryTaskCreateRequest =
          gameId === SERVED_GAME_ID
            ? { game_id: gameId, task_type: 'download', source_policy: 'legacy-dock', idempotency_key: key, install_path: await downloadInstallFolder(api) }
            : { game_id: gameId, task_type: 'download', source_policy: 'stable', idempotency_key: key };
        const created = await api.delivery.createTask(request);
        takeTask(created);
        sendUpdate({ result: 'success', properties: { ...versions, duration_ms: elapsedSince(timer), task_id: created.task_id } });
        notify('success', `已开始下载 ${gameName}。`);
      }
      await listTasks();
    } catch (error) {
      console.warn('[vornw-delivery] dock download action failed', error);
      if (tracksUpdate) {
        sendUpdate({ result: 'failed', properties: { ...versions, duration_ms: elapsedSince(timer), error_message: messageOf(error) || DOWNLOAD_FAILED } });
      }
      notify('warning', DOWNLOAD_FAILED);
    } finally {
      setBusy(false);
    }
  }, [api, current, detail, mode, gameId, gameName, listTasks, notify, session, setBusy, setTask, takeTask]);

  const pauseOrResume = async () => {
    if (busy || !current) return;
    const pausing = ['queued', 'preparing', 'downloading'].includes(current.status);
    if (!pausing && current.status !== 'paused') return;
    setBusy(true);
    try {
      const reply = (await (pausing ? api.delivery.pauseTask(current.task_id) : api.delivery.resumeTask(current.task_id))) as { status: DeliveryTask['status'] };
      setTask((previous) => (previous?.task_id === current.task_id ? { ...previous, status: reply.status } : previous));
      notify('success', pausing ? '下载已暂停。' : '已继续下载。');
    } catch {
      notify('warning', pausing ? '暂停下载失败，请稍后重试。' : '继续下载失败，请稍后重试。');
    } finally {
      setBusy(false);
    }
  };

  return { download, pauseOrResume };
}
