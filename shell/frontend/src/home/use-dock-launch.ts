// The dock's launch: the server asked for first when the game needs one, the
// launch request with its telemetry, and a failed game update's question
// whether to try again (once per distinct failure).
import { useCallback, useEffect, useRef } from 'react';
import type { ActiveSession, NoticeTone } from '../app-shell-store/store';
import type { SharedApi } from '../platform/shared-api';
import { requestConfirm } from '../shell/frame';
import { elapsedSince, startTimer, trackEvent } from '../telemetry/telemetry';
import { messageOf } from './dock-support';
import { prepareLaunchRequest } from './launch-request';
import type { CatalogGameDetail, CatalogServer, CatalogServerSelection, DeliveryTask, RuntimeProcessState } from './records';

const LAUNCH_FAILED = '启动失败，请检查 Runtime / Agent 或前往下载中心确认安装状态。';
const UPDATE_FAILED_NAME = 'RUNTIME_UPDATE_FAILED';

export interface DockLaunchInputs {
  api: SharedApi;
  gameId: string;
  session: ActiveSession | null;
  detail: CatalogGameDetail | null;
  current: DeliveryTask | null;
  selection: CatalogServerSelection | null;
  setServers: (servers: CatalogServer[]) => void;
  takeSelection: (next: CatalogServerSelection | null) => void;
  loadServers: (forceRefresh: boolean) => Promise<void>;
  openServerDialog: () => void;
  runtime: RuntimeProcessState | null;
  setLaunchBusy: (busy: boolean) => void;
  takeRuntime: (state: RuntimeProcessState) => void;
  notify: (tone: NoticeTone, message: string) => void;
}

export function useDockLaunch(inputs: DockLaunchInputs) {
  const { api, gameId, session, detail, current, selection, setServers, takeSelection, loadServers, openServerDialog, runtime, setLaunchBusy, takeRuntime, notify } =
    inputs;

  const launch = useCallback(async () => {
    if (!session || !detail) return;
    if (detail.server_policy?.selection_required === true && !selection) {
      await loadServers(false);
      openServerDialog();
      return;
    }
    const timer = startTimer();
    const serverId = selection?.server.server_id;
    const sendTelemetry = (event: string, options: Parameters<typeof trackEvent>[2]) =>
      void trackEvent(api, event, { category: 'game', ...options }).catch((error) => console.warn(`[vornw-telemetry] ${event} telemetry failed`, error));
    sendTelemetry('rallynet_launch_game_start', { properties: { game_id: gameId, server_id: serverId } });
    setLaunchBusy(true);
    try {
      const prepared = await prepareLaunchRequest({
        catalog: api.catalog,
        gameId,
        detail,
        session,
        selectedServer: selection,
        entryFrom: 'shell.launcher-dock',
        scene: 'shell.footer',
      });
      setServers(prepared.servers);
      takeSelection(prepared.selectedServer);
      const reply = await api.runtime.launchGame(prepared.request);
      let state = reply.process;
      try {
        state = (await api.runtime.getProcessState({ game_id: reply.process.game_id })) ?? reply.process;
      } catch {
        // The launch's own snapshot stands in.
      }
      const chosen = prepared.selectedServer?.server;
      sendTelemetry('rallynet_launch_game_result', {
        result: 'success',
        properties: { game_id: gameId, server_id: chosen?.server_id, duration_ms: elapsedSince(timer) },
      });
      takeRuntime(state);
      notify('success', `已发起启动 ${gameId} · ${chosen?.server_name ?? '默认区服'}`);
    } catch (error) {
      console.warn('[vornw-runtime] dock launch failed', error);
      const message = messageOf(error) || LAUNCH_FAILED;
      sendTelemetry('rallynet_launch_game_result', {
        result: 'failed',
        properties: { game_id: gameId, server_id: serverId, duration_ms: elapsedSince(timer), error_message: message },
      });
      setLaunchBusy(false);
      notify('warning', message);
    }
  }, [api, detail, gameId, loadServers, notify, openServerDialog, selection, session, setLaunchBusy, setServers, takeRuntime, takeSelection]);

  // A failed game update asks once per distinct failure whether to try again.
  const askedFailures = useRef(new Set<string>());
  useEffect(() => {
    const error = runtime?.error;
    if (runtime?.status !== 'crashed' || error?.name !== UPDATE_FAILED_NAME || error.retryable === false) return;
    if (current?.pipeline_stage === 'update') return;
    const key = JSON.stringify([runtime.game_id, error.code, error.name, error.message, runtime.last_heartbeat_at ?? null]);
    if (askedFailures.current.has(key)) return;
    askedFailures.current.add(key);
    setLaunchBusy(false);
    void (async () => {
      const confirmed = await requestConfirm({
        title: '游戏更新失败',
        message: `游戏客户端更新失败：${error.message || '未收到 launcher 完成信号'}。可以重试更新，或取消后稍后再试。`,
        confirmLabel: '重试',
        cancelLabel: '取消',
      });
      if (!confirmed) return;
      if (runtime.launch_mode === 'legacy-client-preflight-update' && session) {
        try {
          const reply = await api.runtime.prepareUpdate({ game_id: gameId, account_id: session.accountId, reason: 'runtime_update_failed_retry' });
          if (reply?.process) takeRuntime(reply.process);
        } catch (failure) {
          console.warn('[vornw-runtime] update retry failed', failure);
        }
      } else {
        void launch();
      }
    })();
  }, [api, current, gameId, launch, runtime, session, setLaunchBusy, takeRuntime]);

  return { launch };
}
