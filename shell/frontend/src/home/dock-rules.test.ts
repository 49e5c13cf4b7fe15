import { describe, expect, it } from 'vitest';
import {
  dockMode,
  downloadPercent,
  pickCurrentTask,
  primaryDisabled,
  primaryLabel,
  primaryText,
  primaryTooltip,
  progressArea,
  unpackPercent,
  type DockInputs,
} from './dock-rules';
import { BUILT_IN_DETAIL, type CatalogGameDetail, type DeliveryTask, type RuntimeProcessState } from './records';

const MIB = 1024 * 1024;

const task = (fields: Partial<DeliveryTask> = {}): DeliveryTask => ({
  task_id: 't-1',
  game_id: '82',
  task_type: 'download',
  status: 'downloading',
  progress_rate: 10,
  pipeline_stage: 'download',
  retry_count: 0,
  ...fields,
});
const runtime = (fields: Partial<RuntimeProcessState>): RuntimeProcessState => ({ game_id: '82', status: 'idle', ...fields });
const notInstalled: CatalogGameDetail = { ...BUILT_IN_DETAIL, game: { ...BUILT_IN_DETAIL.game, install_state: 'not_installed' } };

const base: DockInputs = {
  gameId: '82',
  gameName: 'Ardent 英雄',
  hasSession: true,
  detail: BUILT_IN_DETAIL,
  detailLoading: false,
  task: null,
  runtime: null,
  launchBusy: false,
  busy: false,
  scanStatus: 'idle',
  preflight: { status: 'idle' },
  serverRequired: true,
  serverChosen: true,
};

describe('the current task', () => {
  it.each([
    ['an active task beats a paused one', [task({ task_id: 'a', status: 'paused' }), task({ task_id: 'b', status: 'queued' })], 'b'],
    ['on a tie the earlier candidate (the event) wins', [task({ task_id: 'event', status: 'failed' }), task({ task_id: 'tracked', status: 'failed' })], 'event'],
    ['a paused task beats a failed one', [task({ task_id: 'f', status: 'failed' }), task({ task_id: 'p', status: 'paused' })], 'p'],
    ['tasks of other types and games are ignored', [task({ task_id: 'u', task_type: 'update' }), task({ task_id: 'g', game_id: '83' }), task({ task_id: 'c', status: 'cancelled' })], 'c'],
  ])('%s', (_name, candidates, expected) => {
    expect(pickCurrentTask('82', candidates)?.task_id).toBe(expected);
  });
});

describe('the primary action', () => {
  it.each<[string, Partial<DockInputs>, { mode: string; text: string; disabled: boolean; tooltip: string | undefined }]>([
    ['ready to launch', {}, { mode: 'launch', text: '开始游戏', disabled: false, tooltip: undefined }],
    ['no session', { hasSession: false }, { mode: 'launch', text: '开始游戏', disabled: true, tooltip: '请先登录' }],
    ['no game', { gameId: null, detail: null }, { mode: 'launch', text: '开始游戏', disabled: true, tooltip: '请选择游戏' }],
    ['the detail is loading', { detailLoading: true, detail: null }, { mode: 'launch', text: '开始游戏', disabled: true, tooltip: '加载游戏信息…' }],
    ['no detail', { detail: null }, { mode: 'launch', text: '开始游戏', disabled: true, tooltip: '无法加载当前游戏' }],
    ['scanning', { scanStatus: 'scanning' }, { mode: 'launch', text: '正在扫描本地客户端', disabled: true, tooltip: '正在扫描本地客户端，请稍候' }],
    ['scanning while busy does not count', { scanStatus: 'scanning', busy: true }, { mode: 'launch', text: '开始游戏', disabled: false, tooltip: undefined }],
    ['post-login check pending', { preflight: { status: 'pending', gameId: '82' } }, { mode: 'launch', text: '准备检查更新…', disabled: true, tooltip: '正在检查游戏客户端更新，请稍候' }],
    ['post-login check running', { preflight: { status: 'checking', gameId: '82', message: '正在检查游戏客户端更新' } }, { mode: 'launch', text: '检查更新中…', disabled: true, tooltip: '正在检查游戏客户端更新' }],
    ['post-login check of another game', { preflight: { status: 'checking', gameId: '83' } }, { mode: 'launch', text: '开始游戏', disabled: false, tooltip: undefined }],
    ['not installed', { detail: notInstalled }, { mode: 'download-create', text: '下载游戏', disabled: false, tooltip: '未检测到本地游戏客户端，点击下载游戏' }],
    ['not installed while busy', { detail: notInstalled, busy: true }, { mode: 'download-create', text: '处理中…', disabled: true, tooltip: '正在处理下载任务…' }],
    ['not installed, download completed', { detail: notInstalled, task: task({ status: 'completed' }) }, { mode: 'launch', text: '开始游戏', disabled: false, tooltip: undefined }],
    ['downloading', { task: task({ progress_rate: 37.5 }) }, { mode: 'download-running', text: '正在下载', disabled: true, tooltip: '下载中 38%' }],
    ['installing', { task: task({ status: 'installing', pipeline_stage: 'install', progress_rate: 95 }) }, { mode: 'download-running', text: '正在安装', disabled: true, tooltip: '安装中 95%' }],
    ['the self-update stage', { task: task({ pipeline_stage: 'update' }), runtime: runtime({ update_message: '正在自更新' }) }, { mode: 'download-running', text: '更新游戏中…', disabled: true, tooltip: '正在自更新' }],
    ['the detail says downloading, no task', { detail: { ...notInstalled, game: { ...notInstalled.game, install_state: 'downloading' } } }, { mode: 'download-running', text: '正在下载', disabled: true, tooltip: '游戏资源正在下载' }],
    ['paused', { task: task({ status: 'paused' }) }, { mode: 'download-resume', text: '继续下载', disabled: false, tooltip: '下载已暂停，点击继续' }],
    ['failed', { task: task({ status: 'failed', error: { code: 5101, name: 'X', message: '解压失败', retryable: true } }) }, { mode: 'download-retry', text: '重新下载', disabled: false, tooltip: '解压失败' }],
    ['failed without an error', { task: task({ status: 'failed' }) }, { mode: 'download-retry', text: '重新下载', disabled: false, tooltip: '下载失败，点击重新下载' }],
    ['failed in the update stage', { task: task({ status: 'failed', pipeline_stage: 'update' }) }, { mode: 'download-retry', text: '重试更新', disabled: false, tooltip: '下载失败，点击重新下载' }],
    ['real-name pending', { realNameStatus: 'in_progress' }, { mode: 'launch', text: '开始游戏', disabled: true, tooltip: '需完成实名' }],
    ['companion downloading', { runtime: runtime({ tandem_state: 1 }) }, { mode: 'launch', text: '伴生下载中...', disabled: true, tooltip: '伴生下载中...' }],
    ['companion failed', { runtime: runtime({ tandem_state: 3, tandem_message: '伴生包下载失败' }) }, { mode: 'launch', text: '伴生下载失败', disabled: true, tooltip: '伴生包下载失败' }],
    ['running', { runtime: runtime({ status: 'running', pid: 4242 }) }, { mode: 'launch', text: '游戏中', disabled: true, tooltip: '运行中 PID 4242' }],
    ['running without a pid', { runtime: runtime({ status: 'running' }) }, { mode: 'launch', text: '游戏中', disabled: true, tooltip: '运行中 PID --' }],
    ['checking for an update', { runtime: runtime({ status: 'checking_update' }) }, { mode: 'launch', text: '检查更新中…', disabled: true, tooltip: '正在检查游戏客户端更新' }],
    ['updating at 42 %', { runtime: runtime({ status: 'updating', update_progress_rate: 42.2 }) }, { mode: 'launch', text: '更新中 42%', disabled: true, tooltip: '检查更新中 42%' }],
    ['updating without a rate', { runtime: runtime({ status: 'updating', update_message: '下载更新' }) }, { mode: 'launch', text: '更新中…', disabled: true, tooltip: '下载更新 --' }],
    ['installing the update', { runtime: runtime({ status: 'updating', update_phase: 'installing' }) }, { mode: 'launch', text: '正在安装', disabled: true, tooltip: '下载完毕正在安装' }],
    ['finalizing the update', { runtime: runtime({ status: 'updating', update_phase: 'finalizing' }) }, { mode: 'launch', text: '正在收尾', disabled: true, tooltip: '下载完毕正在安装' }],
    ['launching', { runtime: runtime({ status: 'launching' }) }, { mode: 'launch', text: '启动中…', disabled: true, tooltip: '游戏正在启动' }],
    ['launch-busy before any state', { launchBusy: true }, { mode: 'launch', text: '启动中…', disabled: true, tooltip: '游戏正在启动' }],
    ['an update is known', { detail: { ...BUILT_IN_DETAIL, version_state: { needs_update: true, comparison: 'same', manifest_version: '1.0.0' } } }, { mode: 'launch', text: '开始游戏', disabled: false, tooltip: '检测到客户端新版本，启动前会检查并更新' }],
    ['no server chosen', { serverChosen: false }, { mode: 'launch', text: '开始游戏', disabled: false, tooltip: '请先选择大区后再开始游戏' }],
  ])('%s', (_name, change, expected) => {
    const inputs = { ...base, ...change };
    expect({
      mode: dockMode(inputs.detail, inputs.task),
      text: primaryText(inputs),
      disabled: primaryDisabled(inputs),
      tooltip: primaryTooltip(inputs),
    }).toEqual(expected);
  });

  it('names the game in the accessible name, or says none is bound', () => {
    expect(primaryLabel('开始游戏', 'Ardent 英雄')).toBe('开始游戏：Ardent 英雄');
    expect(primaryLabel('开始游戏', undefined)).toBe('开始游戏：当前未绑定游戏详情');
  });
});

describe('the progress area', () => {
  it.each<[string, Partial<DockInputs>, object]>([
    [
      'the companion package comes first',
      { runtime: runtime({ status: 'updating', tandem_state: 1, tandem_progress_rate: 20, tandem_progress_position: 2 * MIB, tandem_progress_total: 8 * MIB, tandem_speed_bytes_per_sec: MIB, tandem_remaining_seconds: 6 }) },
      { kind: 'tandem', label: '伴生下载进度', status: '伴生下载中...', details: ['安装包 2.00MB/8.00MB · 速度 1.0 MB/s · 剩余 不足 1 分钟'], percent: 20 },
    ],
    [
      'a hot update with file counts',
      { runtime: runtime({ status: 'updating', update_progress_rate: 42, update_position: 3, update_total: 10, update_speed_bytes_per_sec: 2 * MIB, update_remaining_seconds: 120 }) },
      { kind: 'hot-update', label: '游戏热更进度', status: '正在检查游戏客户端更新', details: ['文件 3/10 · 速度 2.0 MB/s · 剩余 2 分钟', '总进度 42%'], percent: 42 },
    ],
    [
      'a hot update being installed',
      { runtime: runtime({ status: 'updating', update_phase: 'installing', update_progress_rate: 99 }) },
      { kind: 'hot-update', status: '下载完毕正在安装', details: ['正在安装更新文件', '总进度 99%'] },
    ],
    [
      'the post-login check',
      { preflight: { status: 'checking', gameId: '82' } },
      { kind: 'pre-update', label: '游戏更新检查状态', status: '正在检查游戏客户端更新', details: ['登录后自动更新检查', '请稍候'], percent: 8 },
    ],
    [
      'a download',
      { detail: notInstalled, task: task({ downloaded_bytes: 400 * MIB, total_bytes: 1024 * MIB, speed_bytes_per_sec: 2 * MIB, progress_rate: 37.5 }) },
      { kind: 'download', label: '游戏下载与解压进度', status: '下载', details: ['400.00MB/1.00GB', '速度 2.0 MB/s', '剩余 6 分钟'], percent: 38, control: 'pause' },
    ],
    [
      'unpacking after the download',
      { detail: notInstalled, task: task({ status: 'installing', pipeline_stage: 'install', progress_rate: 96 }) },
      { kind: 'download', status: '下载完毕正在安装', details: ['下载 100% · 解压 50%'], percent: 96, control: null },
    ],
    [
      'a paused download',
      { detail: notInstalled, task: task({ status: 'paused', progress_rate: 0 }) },
      { kind: 'download', control: 'resume' },
    ],
    ['an installed game with a finished task', { task: task({ status: 'completed', progress_rate: 100 }) }, { kind: 'idle' }],
    ['nothing going on', {}, { kind: 'idle' }],
  ])('%s', (_name, change, expected) => {
    expect(progressArea({ ...base, ...change })).toMatchObject(expected);
  });

  it.each([
    ['bytes when the total is known', task({ downloaded_bytes: 256, total_bytes: 1024, progress_rate: 90 }), 25, 0],
    ['the rate while downloading', task({ progress_rate: 60 }), 60, 0],
    ['100 once the rate reaches 84 after the download', task({ pipeline_stage: 'verify', progress_rate: 84 }), 100, 0],
    ['verified files while unpacking', task({ pipeline_stage: 'install', progress_rate: 93, verified_file_count: 3, total_file_count: 4 }), 100, 75],
    ['everything when completed', task({ status: 'completed', pipeline_stage: 'install', progress_rate: 100 }), 100, 100],
  ])('download and unpack percent: %s', (_name, t, download, unpack) => {
    expect([downloadPercent(t), unpackPercent(t)]).toEqual([download, unpack]);
  });
});
