// The dock's decisions: which task is current, the primary action's mode,
// text, disabled state and tooltip, and which progress area is shown.
import { clampPercent, formatPercent, formatPositionTotal, formatRemaining, formatSpeed } from './format';
import type { CatalogGameDetail, DeliveryTask, RuntimeProcessState } from './records';

export const ACTIVE_TASK_STATUSES = ['queued', 'preparing', 'downloading', 'installing'];
const PAUSABLE_STATUSES = ['queued', 'preparing', 'downloading'];

export type DockMode = 'launch' | 'download-resume' | 'download-retry' | 'download-running' | 'download-create';

export const isActiveTask = (task: DeliveryTask | null | undefined) => !!task && ACTIVE_TASK_STATUSES.includes(task.status);

/** How much a task matters to the dock; tasks that are not downloads do not count. */
export function taskRelevance(task: DeliveryTask): number {
  if (task.task_type !== 'download') return -1;
  if (ACTIVE_TASK_STATUSES.includes(task.status)) return 50;
  switch (task.status) {
    case 'paused':
      return 40;
    case 'failed':
      return 30;
    case 'completed':
      return 20;
    case 'cancelled':
      return 10;
    default:
      return 0;
  }
}

/** The most relevant download task of the game; on a tie the earlier candidate wins. */
export function pickCurrentTask(gameId: string, candidates: Array<DeliveryTask | null | undefined>): DeliveryTask | null {
  let best: DeliveryTask | null = null;
  for (const task of candidates) {
    if (!task || task.game_id !== gameId || taskRelevance(task) < 0) continue;
    if (!best || taskRelevance(task) > taskRelevance(best)) best = task;
  }
  return best;
}

export function dockMode(detail: CatalogGameDetail | null, task: DeliveryTask | null): DockMode {
  if (!detail) return 'launch';
  if (task?.status === 'paused') return 'download-resume';
  if (task?.status === 'failed') return 'download-retry';
  const installState = detail.game.install_state;
  if (isActiveTask(task) || installState === 'downloading') return 'download-running';
  if ((installState === 'not_installed' || installState === 'downloading') && task?.status !== 'completed') return 'download-create';
  return 'launch';
}

export interface PreflightView {
  status: 'idle' | 'pending' | 'checking';
  gameId?: string;
  message?: string;
  process?: RuntimeProcessState;
}

export interface DockInputs {
  gameId: string | null;
  gameName?: string;
  hasSession: boolean;
  realNameStatus?: string;
  detail: CatalogGameDetail | null;
  detailLoading: boolean;
  task: DeliveryTask | null;
  runtime: RuntimeProcessState | null;
  launchBusy: boolean;
  busy: boolean;
  scanStatus: 'idle' | 'scanning';
  preflight: PreflightView;
  serverRequired: boolean;
  serverChosen: boolean;
}

const RUNTIME_ACTIVE = ['checking_update', 'updating', 'launching', 'running'];
const REAL_NAME_PENDING = ['required', 'rejected', 'in_progress'];

export interface DockFlags {
  mode: DockMode;
  downloadMode: boolean;
  downloadRunning: boolean;
  realNamePending: boolean;
  tandemBusy: boolean;
  runtimeActive: boolean;
  scanning: boolean;
  preUpdate: boolean;
}

export function dockFlags(inputs: DockInputs): DockFlags {
  const mode = dockMode(inputs.detail, inputs.task);
  const downloadRunning = mode === 'download-running';
  const status = inputs.runtime?.status;
  const runtimeActive = status !== undefined && RUNTIME_ACTIVE.includes(status);
  const { preflight } = inputs;
  return {
    mode,
    downloadMode: mode !== 'launch',
    downloadRunning,
    realNamePending: inputs.realNameStatus !== undefined && REAL_NAME_PENDING.includes(inputs.realNameStatus),
    tandemBusy: inputs.runtime?.tandem_state === 1 || inputs.runtime?.tandem_state === 3,
    runtimeActive,
    scanning: inputs.scanStatus === 'scanning' && !downloadRunning && !inputs.busy,
    preUpdate:
      preflight.status !== 'idle' &&
      preflight.gameId === inputs.gameId &&
      !preflight.process &&
      !runtimeActive &&
      !downloadRunning &&
      !inputs.busy,
  };
}

export const TASK_STATUS_TEXT: Record<string, string> = {
  queued: '排队中',
  preparing: '准备下载',
  downloading: '下载中',
  paused: '已暂停',
  installing: '安装中',
  completed: '已完成',
  failed: '下载失败',
  cancelled: '已取消',
};

const STAGE_TEXT: Record<string, string> = { download: '下载', verify: '校验', install: '解压', update: '更新', repair: '修复' };

export const stageText = (stage: string | undefined) => (stage && STAGE_TEXT[stage]) || '准备';

const tandemText = (runtime: RuntimeProcessState | null) =>
  runtime?.tandem_state === 1 ? '伴生下载中...' : runtime?.tandem_state === 3 ? '伴生下载失败' : undefined;

const rateKnown = (rate: unknown): rate is number => typeof rate === 'number' && Number.isFinite(rate);

export function primaryText(inputs: DockInputs, flags: DockFlags = dockFlags(inputs)): string {
  const { task, runtime } = inputs;
  if (flags.scanning) return '正在扫描本地客户端';
  if (flags.preUpdate) return inputs.preflight.status === 'pending' ? '准备检查更新…' : '检查更新中…';
  if (flags.downloadMode && inputs.busy) return '处理中…';
  switch (flags.mode) {
    case 'download-create':
      return '下载游戏';
    case 'download-running':
      if (task?.pipeline_stage === 'update') return '更新游戏中…';
      return task?.status === 'installing' ? '正在安装' : '正在下载';
    case 'download-resume':
      return '继续下载';
    case 'download-retry':
      return task?.pipeline_stage === 'update' ? '重试更新' : '重新下载';
    default:
      break;
  }
  const tandem = tandemText(runtime);
  if (flags.tandemBusy && tandem) return tandem;
  switch (runtime?.status) {
    case 'running':
      return '游戏中';
    case 'checking_update':
      return '检查更新中…';
    case 'updating':
      if (runtime.update_phase === 'installing') return '正在安装';
      if (runtime.update_phase === 'finalizing') return '正在收尾';
      return rateKnown(runtime.update_progress_rate) ? `更新中 ${formatPercent(runtime.update_progress_rate)}` : '更新中…';
    case 'launching':
      return '启动中…';
    default:
      break;
  }
  if (inputs.launchBusy && !runtime) return '启动中…';
  return '开始游戏';
}

/** The primary button's accessible name. */
export function primaryLabel(text: string, gameName: string | undefined): string {
  return gameName ? `${text}：${gameName}` : `${text}：当前未绑定游戏详情`;
}

export function primaryDisabled(inputs: DockInputs, flags: DockFlags = dockFlags(inputs)): boolean {
  const unbound = !inputs.gameId || !inputs.hasSession || inputs.detailLoading || !inputs.detail;
  if (flags.downloadMode) return unbound || flags.downloadRunning || inputs.busy || flags.scanning || flags.preUpdate;
  return (
    unbound ||
    flags.realNamePending ||
    flags.downloadRunning ||
    flags.runtimeActive ||
    flags.tandemBusy ||
    (inputs.launchBusy && !inputs.runtime) ||
    flags.scanning ||
    flags.preUpdate
  );
}

function updateKnown(detail: CatalogGameDetail | null): boolean {
  if (!detail) return false;
  if (detail.game.install_state === 'update_available') return true;
  return detail.version_state?.needs_update === true || detail.version_state?.comparison === 'update_available';
}

export function primaryTooltip(inputs: DockInputs, flags: DockFlags = dockFlags(inputs)): string | undefined {
  const { task, runtime } = inputs;
  if (!inputs.hasSession) return '请先登录';
  if (!inputs.gameId) return '请选择游戏';
  if (inputs.detailLoading) return '加载游戏信息…';
  if (!inputs.detail) return '无法加载当前游戏';
  if (flags.scanning) return '正在扫描本地客户端，请稍候';
  if (flags.preUpdate) return inputs.preflight.message || '正在检查游戏客户端更新，请稍候';
  if (flags.downloadMode) {
    if (inputs.busy) return '正在处理下载任务…';
    switch (flags.mode) {
      case 'download-running':
        if (task?.pipeline_stage === 'update') return runtime?.update_message || '完整包已解压，正在完成游戏自更新';
        if (task) return `${TASK_STATUS_TEXT[task.status] ?? task.status} ${clampPercent(task.progress_rate)}%`;
        return '游戏资源正在下载';
      case 'download-resume':
        return '下载已暂停，点击继续';
      case 'download-retry':
        return task?.error?.message || '下载失败，点击重新下载';
      default:
        return '未检测到本地游戏客户端，点击下载游戏';
    }
  }
  if (flags.realNamePending) return '需完成实名';
  if (flags.tandemBusy) return runtime?.tandem_message || tandemText(runtime) || '伴生正在下载，请等待完成后再启动游戏';
  switch (runtime?.status) {
    case 'running':
      return `运行中 PID ${runtime.pid ?? '--'}`;
    case 'checking_update':
      return runtime.update_message || '正在检查游戏客户端更新';
    case 'updating':
      if (runtime.update_phase === 'installing' || runtime.update_phase === 'finalizing') return runtime.update_message || '下载完毕正在安装';
      return `${runtime.update_message || '检查更新中'} ${rateKnown(runtime.update_progress_rate) ? `${Math.round(runtime.update_progress_rate)}%` : '--'}`;
    case 'launching':
      return '游戏正在启动';
    default:
      break;
  }
  if (inputs.launchBusy && !runtime) return '游戏正在启动';
  if (updateKnown(inputs.detail)) return '检测到客户端新版本，启动前会检查并更新';
  if (inputs.serverRequired && !inputs.serverChosen) return '请先选择大区后再开始游戏';
  return undefined;
}

/** Download percent: bytes when the total is known, else from the task's rate. */
export function downloadPercent(task: DeliveryTask): number {
  if (typeof task.total_bytes === 'number' && task.total_bytes > 0) return ((task.downloaded_bytes ?? 0) / task.total_bytes) * 100;
  const rate = task.progress_rate ?? 0;
  if (task.pipeline_stage === 'download') return rate;
  return rate >= 84 ? 100 : rate;
}

export function unpackPercent(task: DeliveryTask): number {
  if (task.status === 'completed') return 100;
  if (task.pipeline_stage !== 'install') return 0;
  if (typeof task.verified_file_count === 'number' && typeof task.total_file_count === 'number' && task.total_file_count > 0) {
    return (task.verified_file_count / task.total_file_count) * 100;
  }
  return (((task.progress_rate ?? 0) - 92) / 8) * 100;
}

/** Seconds until the download ends, only while downloading. */
export function downloadRemainingSeconds(task: DeliveryTask): number | undefined {
  if (task.pipeline_stage !== 'download') return undefined;
  const speed = task.speed_bytes_per_sec;
  if (typeof task.total_bytes !== 'number' || typeof speed !== 'number' || speed <= 0) return undefined;
  return Math.max(0, task.total_bytes - (task.downloaded_bytes ?? 0)) / speed;
}

export type ProgressArea =
  | { kind: 'tandem' | 'hot-update' | 'pre-update'; label: string; status: string; details: string[]; percent: number }
  | { kind: 'download'; label: string; status: string; details: string[]; percent: number; control: 'pause' | 'resume' | null }
  | { kind: 'idle' };

const joined = (...parts: string[]) => parts.join(' · ');

/** The first progress area that applies. */
export function progressArea(inputs: DockInputs, flags: DockFlags = dockFlags(inputs)): ProgressArea {
  const { runtime, task, detail } = inputs;
  if (runtime && (flags.tandemBusy || rateKnown(runtime.tandem_progress_rate))) {
    const position = formatPositionTotal(runtime.tandem_progress_position, runtime.tandem_progress_total);
    return {
      kind: 'tandem',
      label: '伴生下载进度',
      status: runtime.tandem_message || tandemText(runtime) || '伴生下载中...',
      details: [
        joined(
          position ? `安装包 ${position}` : '游戏功能模块',
          `速度 ${formatSpeed(runtime.tandem_speed_bytes_per_sec)}`,
          `剩余 ${formatRemaining(runtime.tandem_remaining_seconds)}`,
        ),
      ],
      percent: clampPercent(runtime.tandem_progress_rate),
    };
  }
  if (runtime && (runtime.status === 'checking_update' || runtime.status === 'updating')) {
    const phase = runtime.update_phase;
    const position = formatPositionTotal(runtime.update_position, runtime.update_total);
    const speedAndRest = `速度 ${formatSpeed(runtime.update_speed_bytes_per_sec)} · 剩余 ${formatRemaining(runtime.update_remaining_seconds)}`;
    const detailText =
      phase === 'installing' ? '正在安装更新文件' : phase === 'finalizing' ? '安装完成，正在收尾' : position ? `文件 ${position} · ${speedAndRest}` : speedAndRest;
    const percent = clampPercent(runtime.update_progress_rate ?? 0);
    return {
      kind: 'hot-update',
      label: '游戏热更进度',
      status: phase === 'installing' ? '下载完毕正在安装' : runtime.update_message || '正在检查游戏客户端更新',
      details: [detailText, `总进度 ${percent}%`],
      percent,
    };
  }
  if (flags.preUpdate) {
    return {
      kind: 'pre-update',
      label: '游戏更新检查状态',
      status: inputs.preflight.message || '正在检查游戏客户端更新',
      details: ['登录后自动更新检查', '请稍候'],
      percent: 8,
    };
  }
  if (task && task.pipeline_stage !== 'update' && !installedAndIdle(detail, task)) {
    const known = (task.progress_rate ?? 0) > 0 || typeof task.downloaded_bytes === 'number';
    if (known || [...PAUSABLE_STATUSES, 'paused'].includes(task.status)) return downloadArea(task);
  }
  return { kind: 'idle' };
}

function installedAndIdle(detail: CatalogGameDetail | null, task: DeliveryTask): boolean {
  return detail?.game.install_state === 'installed' && !isActiveTask(task) && task.status !== 'paused';
}

function downloadArea(task: DeliveryTask): ProgressArea {
  const stage = task.pipeline_stage;
  const status = task.status === 'completed' ? '资源就绪' : stage === 'install' ? '下载完毕正在安装' : stageText(stage);
  let details: string[];
  if (stage === 'download') {
    const sizes = typeof task.total_bytes === 'number' ? formatPositionTotal(task.downloaded_bytes ?? 0, task.total_bytes) : undefined;
    details = [
      ...(sizes ? [sizes] : []),
      `速度 ${formatSpeed(task.speed_bytes_per_sec)}`,
      `剩余 ${formatRemaining(downloadRemainingSeconds(task))}`,
    ];
  } else {
    details = [`下载 ${formatPercent(downloadPercent(task))} · 解压 ${formatPercent(unpackPercent(task))}`];
  }
  const rate = task.progress_rate ?? (task.status === 'completed' ? 100 : 0);
  const control = PAUSABLE_STATUSES.includes(task.status) ? 'pause' : task.status === 'paused' ? 'resume' : null;
  return { kind: 'download', label: '游戏下载与解压进度', status, details, percent: clampPercent(rate), control };
}

