// The launcher dock: the game's download, update and launch, the server box
// and its dialog, and the progress of long work. Each concern is a hook of
// its own (use-dock-*.ts); the dock renders from them and the rules of
// dock-rules.ts.
//
// The hooks' effects run in the order they are called here. The first reads
// (use-dock-first-reads.ts) are timers set when the dock mounts.
import { Fragment, useCallback, useLayoutEffect, useRef, useState } from 'react';
import { useAppShellDispatch, useAppShellState, type NoticeTone } from '../app-shell-store/store';
import { useSharedApi } from '../platform/shared-api-context';
import { InstallSettingsDialog, settingsButtonText, usePreflightStatus, useScanStatus, type SettingsWork } from '../legacy-install';
import { passFocusOn } from '../shell/modal-focus';
import { dockFlags, pickCurrentTask, primaryDisabled, primaryLabel, primaryText, primaryTooltip, progressArea, type DockInputs } from './dock-rules';
import { ServerBox, ServerDialog } from './server-dialog';
import { useDockCatalog } from './use-dock-catalog';
import { useDockDownload } from './use-dock-download';
import { useDockFirstReads } from './use-dock-first-reads';
import { useDockGame } from './use-dock-game';
import { useDockLaunch } from './use-dock-launch';
import { useDockRuntime } from './use-dock-runtime';
import { useDockServerDialog } from './use-dock-servers';
import { useDockTasks } from './use-dock-tasks';

export { DOCK_GAME_KEY } from './use-dock-game';
export { DOCK_TIMING } from './dock-support';

let noticeCounter = 0;

export default function LauncherDock() {
  const api = useSharedApi();
  const dispatch = useAppShellDispatch();
  const { activeSession: session, rolesByGameId } = useAppShellState();
  const scanStatus = useScanStatus();
  const preflight = usePreflightStatus();

  // A download or pause action on its way.
  const [busy, setBusy] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsWork, setSettingsWork] = useState<SettingsWork>(null);

  const notify = useCallback(
    (tone: NoticeTone, message: string) => dispatch({ type: 'notice/push', notice: { id: `dock-${Date.now()}-${noticeCounter++}`, tone, message } }),
    [dispatch],
  );

  const { gameId, alive } = useDockGame();
  const catalog = useDockCatalog(api, gameId, alive);
  const { detail, detailLoading, servers, serversLoading, selection } = catalog;
  const tasks = useDockTasks(api, gameId, alive, catalog);
  useDockFirstReads(catalog.loadDetail, catalog.loadServers, tasks.listTasks);
  const { runtime, launchBusy, setLaunchBusy, takeRuntime } = useDockRuntime(api, gameId, alive, preflight);

  const current = pickCurrentTask(gameId, [tasks.task, detail?.download_state]);
  const gameName = detail?.game.name;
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

  const { download, pauseOrResume } = useDockDownload({
    api,
    gameId,
    gameName,
    session,
    detail,
    current,
    mode: flags.mode,
    busy,
    setBusy,
    setTask: tasks.setTask,
    takeTask: tasks.takeTask,
    listTasks: tasks.listTasks,
    notify,
  });
  const serverDialog = useDockServerDialog(api, gameId, catalog, notify);
  const { launch } = useDockLaunch({
    api,
    gameId,
    session,
    detail,
    current,
    selection,
    setServers: catalog.setServers,
    takeSelection: catalog.takeSelection,
    loadServers: catalog.loadServers,
    openServerDialog: serverDialog.openServerDialog,
    runtime,
    setLaunchBusy,
    takeRuntime,
    notify,
  });

  const primary = () => {
    if (disabled) return;
    if (flags.downloadMode) {
      if (!gameId || !detail || !session || flags.preUpdate) return;
      void download();
    } else {
      void launch();
    }
  };

  const roles = rolesByGameId[gameId];
  const settingsLabel = settingsButtonText(settingsWork);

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
          onOpen={serverDialog.openServerDialog}
        />
        {detail ? (
          <button type="button" className="launcher-dock-settings" onClick={() => setSettingsOpen(true)}>
            {settingsLabel}
          </button>
        ) : null}
        {/* A tooltip of the page's own: one the web view draws from a title stays as it was while it is shown. */}
        <span className="launcher-dock-primary-wrap">
          <button
            type="button"
            className="launcher-dock-primary"
            aria-label={primaryLabel(text, gameName)}
            aria-describedby="launcher-dock-primary-tip"
            disabled={disabled}
            aria-disabled={disabled}
            onClick={primary}
          >
            {text}
          </button>
          <span id="launcher-dock-primary-tip" role="tooltip" className="launcher-dock-tip">
            {tooltip}
          </span>
        </span>
      </div>
      {serverDialog.open ? (
        <ServerDialog
          servers={servers}
          selection={selection}
          roles={roles}
          group={serverDialog.groupTab ?? 'telecom'}
          onGroup={serverDialog.setGroupTab}
          onChoose={(server) => void serverDialog.chooseServer(server)}
          onClose={serverDialog.closeServerDialog}
        />
      ) : null}
      {detail ? (
        <InstallSettingsDialog
          open={settingsOpen}
          gameId={gameId}
          dockBusy={busy}
          onClose={() => setSettingsOpen(false)}
          onWork={setSettingsWork}
          onTaskCreated={(created) => {
            tasks.takeTask(created);
            void tasks.listTasks();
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
          <DetailLine key={line} line={line} />
        ))}
      </div>
      <div className="launcher-dock-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={area.percent}>
        <span style={{ width: `${area.percent}%` }} />
      </div>
      <span className="launcher-dock-percent">{area.percent}%</span>
      {area.kind === 'download' && area.control ? (
        <DockToggle busy={props.busy} control={area.control} onToggle={props.onToggle} />
      ) : null}
    </section>
  );
}

// The pause and resume button: it goes when the download ends, and the focus
// it held goes on to the next control of the dock.
function DockToggle(props: { busy: boolean; control: string; onToggle: () => void }) {
  const button = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    const el = button.current;
    return () => passFocusOn(el);
  }, []);
  return (
    <button ref={button} type="button" className="launcher-dock-toggle" disabled={props.busy} onClick={props.onToggle}>
      {props.busy ? '处理中…' : props.control === 'pause' ? '暂停' : '继续'}
    </button>
  );
}

const SEPARATOR = ' · ';

/**
 * One line of figures. Where the dock is narrow it wraps between its figures
 * ("速度 1.0 MB/s ·" stays together), never inside one, so every figure stays
 * whole and readable.
 */
function DetailLine({ line }: { line: string }) {
  const figures = line.split(SEPARATOR);
  return (
    <span className="launcher-dock-detail">
      {figures.map((figure, index) => (
        <Fragment key={index}>
          {index > 0 ? ' ' : null}
          <span className="launcher-dock-figure">{index < figures.length - 1 ? `${figure}${SEPARATOR.trimEnd()}` : figure}</span>
        </Fragment>
      ))}
    </span>
  );
}
