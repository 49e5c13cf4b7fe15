// The launcher dock: the game's download, update and launch, the server box
// and its dialog, and the progress of long work.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useAppShellDispatch, useAppShellState, type NoticeTone } from '../app-shell-store/store';
import { useSharedApi } from '../platform/shared-api-context';
import { requestConfirm } from '../shell/frame';
import { createRuntimeWatcher, elapsedSince, startTimer, trackDownloadProgress, trackEvent } from '../telemetry/telemetry';
import {
  InstallSettingsDialog,
  confirmRedownload,
  downloadInstallFolder,
  offerRecoveredDownload,
  runRedownload,
  setPreflightStatus,
  usePreflightStatus,
  useScanStatus,
} from '../legacy-install';
import {
  dockFlags,
  downloadPercent,
  isActiveTask,
  pickCurrentTask,
  primaryDisabled,
  primaryLabel,
  primaryText,
  primaryTooltip,
  progressArea,
  type DockInputs,
} from './dock-rules';
import { prepareLaunchRequest } from './launch-request';
import {
  BUILT_IN_DETAIL,
  SERVED_GAME,
  type CatalogGameDetail,
  type CatalogServer,
  type CatalogServerSelection,
  type DeliveryTask,
  type LaunchGameResult,
  type RuntimeProcessState,
} from './records';
import { ServerBox, ServerDialog } from './server-dialog';
import { resolveServerSelection, serverGroup, listedServers, SERVER_GROUPS, type ServerGroup } from './servers';

export const DOCK_GAME_KEY = 'vornw-platform-next.launcher.control-dock-game.v1';
export const DOCK_TIMING = { detailMs: 80, serversMs: 60, tasksMs: 80, taskPollMs: 2500, runtimePollMs: 1000, runtimeFirstPollMs: 300 };

const RUNTIME_BUSY = ['checking_update', 'updating', 'launching'];
const RUNTIME_POLLED = [...RUNTIME_BUSY, 'running'];
const LAUNCH_FAILED = '启动失败，请检查 Runtime / Agent 或前往下载中心确认安装状态。';
const DOWNLOAD_FAILED = '下载任务创建失败，请稍后重试。';
const UPDATE_FAILED_NAME = 'RUNTIME_UPDATE_FAILED';
const DOWNLOAD_STARTED_EVENT = 'vornw:legacy-download-started';
const INSTALL_CONFIGURED_EVENT = 'vornw:legacy-install-configured';

function dockGameId(): string {
  try {
    return localStorage.getItem(DOCK_GAME_KEY)?.trim() || SERVED_GAME;
  } catch {
    return SERVED_GAME;
  }
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

const tasksOf = (reply: unknown): DeliveryTask[] => (Array.isArray(reply) ? (reply as DeliveryTask[]) : []);

/** The current task after an event: the event's snapshot replaces an older one of the same task. */
function withEventTask(gameId: string, event: DeliveryTask, current: DeliveryTask | null): DeliveryTask | null {
  return pickCurrentTask(gameId, [event, current?.task_id === event.task_id ? null : current]);
}

const hidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

let noticeCounter = 0;

export default function LauncherDock() {
  const api = useSharedApi();
  const dispatch = useAppShellDispatch();
  const { activeSession: session, rolesByGameId } = useAppShellState();
  const scanStatus = useScanStatus();
  const preflight = usePreflightStatus();
  const [gameId] = useState(dockGameId);

  const [loadedDetail, setLoadedDetail] = useState<CatalogGameDetail | null>(null);
  const [detailLoading, setDetailLoading] = useState(false);
  const [servers, setServers] = useState<CatalogServer[]>([]);
  const [serversLoading, setServersLoading] = useState(false);
  const [selection, setSelection] = useState<CatalogServerSelection | null>(null);
  const [task, setTask] = useState<DeliveryTask | null>(null);
  const [tracked, setTracked] = useState<DeliveryTask | null>(null);
  const [runtime, setRuntime] = useState<RuntimeProcessState | null>(null);
  const [launchBusy, setLaunchBusy] = useState(false);
  const [busy, setBusy] = useState(false);
  const [serverDialog, setServerDialog] = useState(false);
  const [groupTab, setGroupTab] = useState<ServerGroup | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);

  const notify = useCallback(
    (tone: NoticeTone, message: string) => dispatch({ type: 'notice/push', notice: { id: `dock-${Date.now()}-${noticeCounter++}`, tone, message } }),
    [dispatch],
  );

  useEffect(() => {
    try {
      localStorage.setItem(DOCK_GAME_KEY, gameId);
    } catch {
      // The dock keeps its game for this page only.
    }
  }, [gameId]);

  const detail: CatalogGameDetail | null = loadedDetail ?? (gameId === SERVED_GAME && !detailLoading ? BUILT_IN_DETAIL : null);
  const current = pickCurrentTask(gameId, [task, detail?.download_state]);
  const gameName = detail?.game.name;

  // --- loading -------------------------------------------------------------

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, [gameId]);

  const loadDetail = useCallback(
    async (clearCache: boolean) => {
      if (clearCache) api.catalog.clearCatalogCache();
      setDetailLoading(true);
      try {
        const answer = (await api.catalog.getGameDetail({ game_id: gameId })) as CatalogGameDetail;
        if (alive.current) setLoadedDetail(answer);
      } catch (error) {
        console.warn('[vornw-catalog] dock detail sync failed', error);
        if (alive.current) setLoadedDetail(null);
      } finally {
        if (alive.current) setDetailLoading(false);
      }
    },
    [api, gameId],
  );

  const takeSelection = useCallback((next: CatalogServerSelection | null) => {
    setSelection((previous) =>
      previous && next && previous.game_id === next.game_id && previous.server.server_id === next.server.server_id ? previous : next,
    );
  }, []);

  const loadServers = useCallback(
    async (forceRefresh: boolean) => {
      setServersLoading(true);
      try {
        const resolved = await resolveServerSelection(api.catalog, gameId, { forceRefresh, autoPick: false });
        if (!alive.current) return;
        setServers(resolved.servers);
        takeSelection(resolved.selectedServer);
      } catch (error) {
        console.warn('[vornw-catalog] dock server sync failed', error);
        if (alive.current) setServers([]);
      } finally {
        if (alive.current) setServersLoading(false);
      }
    },
    [api, gameId, takeSelection],
  );

  const firstListing = useRef(true);
  const listTasks = useCallback(async () => {
    try {
      const tasks = tasksOf(await api.delivery.listTasks({ game_id: gameId }));
      if (!alive.current) return;
      const best = pickCurrentTask(gameId, tasks);
      setTask(best);
      setTracked(best);
      if (firstListing.current) {
        firstListing.current = false;
        void offerRecoveredDownload(api, tasks, () => void listTasks());
      }
    } catch (error) {
      console.warn('[vornw-delivery] dock task sync failed', error);
    }
  }, [api, gameId]);

  useEffect(() => {
    const timers = [
      setTimeout(() => void loadDetail(false), DOCK_TIMING.detailMs),
      setTimeout(() => void loadServers(false), DOCK_TIMING.serversMs),
      setTimeout(() => void listTasks(), DOCK_TIMING.tasksMs),
    ];
    return () => timers.forEach(clearTimeout);
  }, [loadDetail, loadServers, listTasks]);

  // Server choices made anywhere replace the dock's.
  useEffect(
    () =>
      api.bridge.subscribeServerSelected((payload) => {
        const chosen = payload as CatalogServerSelection | null;
        if (chosen?.game_id === gameId && chosen.server) takeSelection(chosen);
      }),
    [api, gameId, takeSelection],
  );

  // Delivery events of the game's downloads.
  useEffect(() => {
    const onTask = (payload: unknown) => {
      const event = payload as DeliveryTask | null;
      if (!event || event.game_id !== gameId || event.task_type !== 'download') return;
      setTask((previous) => withEventTask(gameId, event, previous));
      setTracked(event);
    };
    const removers = [
      api.bridge.subscribeDeliveryTaskProgress(onTask),
      api.bridge.subscribeDeliveryTaskStateChanged(onTask),
      api.bridge.subscribeDeliveryTaskFailed(onTask),
    ];
    return () => removers.forEach((remove) => remove());
  }, [api, gameId]);

  useEffect(() => {
    const relist = () => void listTasks();
    window.addEventListener(DOWNLOAD_STARTED_EVENT, relist);
    return () => window.removeEventListener(DOWNLOAD_STARTED_EVENT, relist);
  }, [listTasks]);

  const trackedActive = isActiveTask(tracked);
  useEffect(() => {
    if (!trackedActive) return;
    const timer = setInterval(() => {
      if (!hidden()) void listTasks();
    }, DOCK_TIMING.taskPollMs);
    return () => clearInterval(timer);
  }, [trackedActive, listTasks]);

  // A download that has just completed brings a new detail and server list.
  const trackedStatus = useRef<string | undefined>(undefined);
  useEffect(() => {
    const before = trackedStatus.current;
    trackedStatus.current = tracked?.status;
    if (tracked?.status === 'completed' && before !== 'completed' && before !== undefined) {
      void loadDetail(true);
      void loadServers(true);
    }
  }, [tracked, loadDetail, loadServers]);

  // A new install folder: fresh detail, the old downloads cancelled, fresh servers.
  useEffect(() => {
    const onConfigured = (event: Event) => {
      const configured = (event as CustomEvent<{ game_id?: string }>).detail;
      if (configured?.game_id !== gameId) return;
      void loadDetail(true);
      void (async () => {
        try {
          const tasks = tasksOf(await api.delivery.listTasks({ game_id: gameId }));
          const stale = tasks.filter((t) => t.task_type === 'download' && (isActiveTask(t) || t.status === 'paused'));
          await Promise.allSettled(stale.map((t) => api.delivery.cancelTask(t.task_id)));
        } catch {
          // The old tasks fail on their own once the folder changed.
        }
        if (!alive.current) return;
        setTask(null);
        setTracked(null);
      })();
      void loadServers(true);
    };
    window.addEventListener(INSTALL_CONFIGURED_EVENT, onConfigured);
    return () => window.removeEventListener(INSTALL_CONFIGURED_EVENT, onConfigured);
  }, [api, gameId, loadDetail, loadServers]);

  // --- runtime ---------------------------------------------------------------

  const watch = useMemo(() => createRuntimeWatcher(api), [api]);
  const takeRuntime = useCallback(
    (state: RuntimeProcessState) => {
      setRuntime(state);
      setLaunchBusy(RUNTIME_BUSY.includes(state.status));
      watch(state);
    },
    [watch],
  );

  const pollRuntime = useCallback(async () => {
    try {
      const state = (await api.runtime.getProcessState({ game_id: gameId })) as RuntimeProcessState;
      if (alive.current && state) takeRuntime(state);
    } catch (error) {
      console.warn('[vornw-runtime] runtime state polling failed', error);
    }
  }, [api, gameId, takeRuntime]);

  useEffect(() => {
    void pollRuntime();
    return api.bridge.subscribeRuntimeProcessStateChanged((payload) => {
      const state = payload as RuntimeProcessState | null;
      if (state?.game_id === gameId) takeRuntime(state);
    });
  }, [api, gameId, pollRuntime, takeRuntime]);

  const runtimePolled = launchBusy || (runtime !== null && RUNTIME_POLLED.includes(runtime.status));
  useEffect(() => {
    if (!runtimePolled) return;
    const tick = () => {
      if (!hidden()) void pollRuntime();
    };
    const first = setTimeout(tick, DOCK_TIMING.runtimeFirstPollMs);
    const timer = setInterval(tick, DOCK_TIMING.runtimePollMs);
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [runtimePolled, pollRuntime]);

  // The post-login update check's snapshot becomes the dock's state.
  useEffect(() => {
    if (preflight.status === 'idle' || preflight.gameId !== gameId || !preflight.process) return;
    takeRuntime(preflight.process);
    setPreflightStatus({ status: 'idle' });
  }, [preflight, gameId, takeRuntime]);

  // --- derived ---------------------------------------------------------------

  const inputs: DockInputs = {
    gameId,
    gameName,
    hasSession: session !== null,
    realNameStatus: session?.realNameStatus,
    detail,
    detailLoading,
    task: current,
    runtime,
    launchBusy,
    busy,
    scanStatus,
    preflight,
    serverRequired: detail?.server_policy?.selection_required === true,
    serverChosen: selection !== null,
  };
  const flags = dockFlags(inputs);
  const text = primaryText(inputs, flags);
  const disabled = primaryDisabled(inputs, flags);
  const tooltip = primaryTooltip(inputs, flags);
  const area = progressArea(inputs, flags);

  // Download progress in 10 % steps.
  useEffect(() => {
    if (!current || !detail) return;
    trackDownloadProgress(api, current, downloadPercent(current), {
      game_id: gameId,
      manifest_version: detail.game.manifest_version,
      latest_version: detail.game.latest_version,
    });
  }, [api, current, detail, gameId]);

  // --- actions ---------------------------------------------------------------

  const openServerDialog = useCallback(() => {
    const group = selection ? serverGroup(selection.server) : SERVER_GROUPS.find((g) => listedServers(servers).some((s) => serverGroup(s) === g.id))?.id;
    setGroupTab(group ?? 'telecom');
    setServerDialog(true);
  }, [selection, servers]);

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
      const reply = (await api.runtime.launchGame(prepared.request)) as LaunchGameResult;
      let state = reply.process;
      try {
        state = ((await api.runtime.getProcessState({ game_id: reply.process.game_id })) as RuntimeProcessState) ?? reply.process;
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
  }, [api, detail, gameId, loadServers, notify, openServerDialog, selection, session, takeRuntime, takeSelection]);

  const download = useCallback(async () => {
    if (!session || !detail) return;
    const mode = flags.mode;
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
        const reply = (await api.delivery.resumeTask(target.task_id)) as { status: string };
        setTask((previous) => (previous?.task_id === target.task_id ? { ...previous, status: reply.status, error: undefined } : previous));
        notify('success', `已继续下载 ${gameName}。`);
      } else if (mode === 'download-retry' && target?.pipeline_stage === 'update') {
        await api.delivery.retryTask(target.task_id);
        await listTasks();
        return;
      } else if (mode === 'download-retry') {
        const created = (await runRedownload(api, session.accountId, 'dock-download-retry', target?.install_path ?? '')) as DeliveryTask;
        setTask(created);
        setTracked(created);
        sendUpdate({ result: 'success', properties: { ...versions, duration_ms: elapsedSince(timer), task_id: created.task_id } });
      } else if (mode === 'download-create') {
        const key = `dock-delivery-${gameId}-${session.accountId}-${Date.now()}`;
        const request =
          gameId === SERVED_GAME
            ? { game_id: gameId, task_type: 'download', source_policy: 'legacy-dock', idempotency_key: key, install_path: await downloadInstallFolder(api) }
            : { game_id: gameId, task_type: 'download', source_policy: 'stable', idempotency_key: key };
        const created = (await api.delivery.createTask(request)) as DeliveryTask;
        setTask(created);
        setTracked(created);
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
  }, [api, current, detail, flags.mode, gameId, gameName, listTasks, notify, session]);

  const primary = () => {
    if (disabled) return;
    if (flags.downloadMode) {
      if (!gameId || !detail || !session || flags.preUpdate) return;
      void download();
    } else {
      void launch();
    }
  };

  const pauseOrResume = async () => {
    if (busy || !current) return;
    const pausing = ['queued', 'preparing', 'downloading'].includes(current.status);
    if (!pausing && current.status !== 'paused') return;
    setBusy(true);
    try {
      const reply = (await (pausing ? api.delivery.pauseTask(current.task_id) : api.delivery.resumeTask(current.task_id))) as { status: string };
      setTask((previous) => (previous?.task_id === current.task_id ? { ...previous, status: reply.status } : previous));
      notify('success', pausing ? '下载已暂停。' : '已继续下载。');
    } catch {
      notify('warning', pausing ? '暂停下载失败，请稍后重试。' : '继续下载失败，请稍后重试。');
    } finally {
      setBusy(false);
    }
  };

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
          const reply = (await api.runtime.prepareUpdate({ game_id: gameId, account_id: session.accountId, reason: 'runtime_update_failed_retry' })) as LaunchGameResult;
          if (reply?.process) takeRuntime(reply.process);
        } catch (failure) {
          console.warn('[vornw-runtime] update retry failed', failure);
        }
      } else {
        void launch();
      }
    })();
  }, [api, current, gameId, launch, runtime, session, takeRuntime]);

  const chooseServer = async (server: CatalogServer) => {
    try {
      const chosen = (await api.catalog.selectServer({ game_id: gameId, server_id: server.server_id })) as unknown as CatalogServerSelection;
      takeSelection(chosen);
      setServerDialog(false);
    } catch {
      notify('warning', '区服选择失败，请稍后重试。');
    }
  };

  const roles = rolesByGameId[gameId];
  const settingsLabel = '设置';

  return (
    <footer className="launcher-dock" aria-label="启动栏">
      <div className="launcher-dock-game">
        <strong className="launcher-dock-game-name">{gameName ?? '--'}</strong>
        {detail?.game.subtitle ? <span className="launcher-dock-game-subtitle">{detail.game.subtitle}</span> : null}
      </div>
      <div className="launcher-dock-progress">
        <DockProgress area={area} hasDetail={detail !== null} loading={detailLoading} gameId={gameId} busy={busy} onToggle={() => void pauseOrResume()} />
      </div>
      <div className="launcher-dock-actions">
        <ServerBox
          gameId={gameId}
          loading={serversLoading}
          servers={servers}
          selection={selection}
          roles={roles}
          onOpen={openServerDialog}
        />
        {detail ? (
          <button type="button" className="launcher-dock-settings" onClick={() => setSettingsOpen(true)}>
            {settingsLabel}
          </button>
        ) : null}
        <button
          type="button"
          className="launcher-dock-primary"
          aria-label={primaryLabel(text, gameName)}
          title={tooltip}
          disabled={disabled}
          aria-disabled={disabled}
          onClick={primary}
        >
          {text}
        </button>
      </div>
      {serverDialog ? (
        <ServerDialog
          servers={servers}
          selection={selection}
          roles={roles}
          group={groupTab ?? 'telecom'}
          onGroup={setGroupTab}
          onChoose={(server) => void chooseServer(server)}
          onClose={() => setServerDialog(false)}
        />
      ) : null}
      {detail ? (
        <InstallSettingsDialog
          open={settingsOpen}
          gameId={gameId}
          dockBusy={busy}
          onClose={() => setSettingsOpen(false)}
          onTaskCreated={(created) => {
            setTask(created);
            setTracked(created);
            void listTasks();
          }}
        />
      ) : null}
    </footer>
  );
}

function DockProgress(props: {
  area: ReturnType<typeof progressArea>;
  hasDetail: boolean;
  loading: boolean;
  gameId: string | null;
  busy: boolean;
  onToggle: () => void;
}) {
  const { area } = props;
  if (!props.hasDetail) {
    const message = props.loading ? '同步游戏信息…' : props.gameId ? '详情加载失败，请进入游戏中心' : '请在游戏中心选择一款游戏';
    return <p className="launcher-dock-status">{message}</p>;
  }
  if (area.kind === 'idle') return <p className="launcher-dock-status launcher-dock-status--idle" />;
  return (
    <section className={`launcher-dock-area launcher-dock-area--${area.kind}`} aria-label={area.label}>
      <p className="launcher-dock-area-status">{area.status}</p>
      <div className="launcher-dock-area-details">
        {area.details.map((line) => (
          <span key={line}>{line}</span>
        ))}
      </div>
      <div className="launcher-dock-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={area.percent}>
        <span style={{ width: `${area.percent}%` }} />
      </div>
      <span className="launcher-dock-percent">{area.percent}%</span>
      {area.kind === 'download' && area.control ? (
        <button type="button" className="launcher-dock-toggle" disabled={props.busy} onClick={props.onToggle}>
          {props.busy ? '处理中…' : area.control === 'pause' ? '暂停' : '继续'}
        </button>
      ) : null}
    </section>
  );
}

