// The page's telemetry: the session's lifecycle, progress in 10 % steps, and
// the watcher of the game's runtime states. Sending never blocks or fails a
// user action: every failure ends in a console warning.
import { writeFileLog } from '../diagnostics/file-log';
import { getDeviceCode } from '../platform/device-code';
import { registerBeforeQuitHook } from '../platform/quit-hooks';
import { getSourceConfig } from '../source-config';

export const START_MARK_KEY = 'vornw-platform-next.telemetry.start-mark';
/** The telemetry service's id of this application (its own id, not the served game's). */
export const APP_ID = '82';
export const CLIENT_VERSION = '0.1.0';

export type TrackResult = 'success' | 'failed' | 'no_update';

export interface TelemetryApi {
  telemetry: {
    init(request: unknown): Promise<unknown>;
    track(request: unknown): Promise<unknown>;
    setSuperProperties(request: unknown): Promise<unknown>;
    flush(request: unknown): Promise<unknown>;
  };
}

export interface TrackOptions {
  category?: string;
  result?: TrackResult;
  properties?: Record<string, unknown>;
}

const clock = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

/** Writes the start mark; the first thing the page does. */
export function writeStartMark(): void {
  try {
    sessionStorage.setItem(START_MARK_KEY, String(clock()));
  } catch {
    // Without a mark the start event has no duration.
  }
}

function readStartMark(): number | undefined {
  try {
    const text = sessionStorage.getItem(START_MARK_KEY);
    const value = text === null ? NaN : Number(text);
    return Number.isFinite(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export function startTimer(): number {
  return clock();
}

export function elapsedSince(start: number): number {
  return Math.max(0, Math.round(clock() - start));
}

export function trackEvent(api: TelemetryApi, event: string, options: TrackOptions = {}): Promise<unknown> {
  const request: Record<string, unknown> = { event, category: options.category ?? 'platform', properties: options.properties ?? {} };
  if (options.result !== undefined) request.result = options.result;
  return api.telemetry.track(request);
}

/** "vorn_platform_82_<inner source>", or without the last part when it is empty. */
export function channelOf(innerSource: string | undefined): string {
  const inner = (innerSource ?? '').trim();
  return inner ? `vorn_platform_${APP_ID}_${inner}` : `vorn_platform_${APP_ID}`;
}

function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, digits);
}

let lifecycleStarted = false;

/**
 * Once per page: init, super properties, the start event, and the exit action.
 * The session starts when `ready` has settled (the page's first frame); the
 * exit is registered at once, so that a quit before then starts the session
 * without waiting and still sends the exit after the start event.
 */
export async function startTelemetryLifecycle(api: TelemetryApi, ready: Promise<unknown> = Promise.resolve()): Promise<void> {
  if (lifecycleStarted) return;
  lifecycleStarted = true;
  let quitting: () => void = () => undefined;
  const quit = new Promise<void>((resolve) => (quitting = resolve));
  const started = (async () => {
    try {
      const mark = readStartMark();
      await Promise.race([ready.catch(() => undefined), quit]);
      const source = await getSourceConfig();
      const connection = (navigator as Navigator & { connection?: { effectiveType?: string } }).connection;
      const init = (await api.telemetry.init({
        app_id: APP_ID,
        channel: channelOf(source.inner_source),
        client_version: CLIENT_VERSION,
        platform: 'windows',
        os_version: navigator.userAgent,
        device_id: await getDeviceCode(),
        session_id: `session-${Date.now()}-${randomHex(8)}`,
        network_type: connection?.effectiveType || 'unknown',
      })) as { device_id?: string; session_id?: string } | null;
      await api.telemetry.setSuperProperties({
        properties: { product_name: 'Desktop Shell Template', device_id: init?.device_id, session_id: init?.session_id },
      });
      const properties: Record<string, unknown> = { launch_source: 'desktop' };
      if (mark !== undefined) properties.startup_duration_ms = Math.round(clock() - mark);
      await trackEvent(api, 'platform_start', { category: 'platform', result: 'success', properties });
      return true;
    } catch (error) {
      void writeFileLog('warning', 'telemetry.lifecycle', '芬威遥测生命周期初始化失败。', {
        error: error instanceof Error ? error.message : String(error),
      });
      return false;
    }
  })();
  let exited = false;
  // No exit for a session that did not start.
  const exit = async () => {
    if (exited) return;
    exited = true;
    quitting();
    if (!(await started)) return;
    await trackEvent(api, 'platform_exit', { category: 'platform', result: 'success', properties: { exit_reason: 'main_window_close' } });
    await api.telemetry.flush({ reason: 'main_window_close' });
  };
  registerBeforeQuitHook(exit);
  window.addEventListener('unload', () => void exit().catch(() => undefined));
  await started;
}

const buckets = new Map<string, number>();

export interface ProgressOptions {
  key: string;
  event: string;
  category?: string;
  progressRate: unknown;
  properties?: Record<string, unknown>;
}

/** Sends one event for every 10 % step reached since the key's last one. */
export function trackProgressBuckets(api: TelemetryApi, options: ProgressOptions): void {
  if (typeof options.progressRate !== 'number' || Number.isNaN(options.progressRate)) return;
  const rate = Math.min(100, Math.max(0, options.progressRate));
  const step = Math.floor(rate / 10) * 10;
  const last = buckets.get(options.key) ?? 0;
  if (step < 10 || step <= last) return;
  buckets.set(options.key, step);
  for (let bucket = last + 10; bucket <= step; bucket += 10) {
    trackEvent(api, options.event, {
      category: options.category ?? 'game_update',
      properties: { ...options.properties, progress_percent: bucket, progress_bucket: bucket, raw_progress_rate: rate },
    }).catch((error) => console.warn('[vornw-telemetry] progress telemetry failed', error));
  }
}

export function clearProgressBuckets(key: string): void {
  buckets.delete(key);
}

interface RuntimeState {
  game_id: string;
  status: string;
  update_message?: string;
  update_progress_rate?: number;
  update_position?: number;
  update_total?: number;
  error?: { message?: string } | null;
}

interface WatchedGame {
  status?: string;
  checkStart?: number;
  updateStart?: number;
}

/** Follows a game's runtime states and reports its version check and update. */
export function createRuntimeWatcher(api: TelemetryApi) {
  const games = new Map<string, WatchedGame>();
  const warn = (event: string) => (error: unknown) => console.warn(`[vornw-telemetry] ${event} telemetry failed`, error);
  const send = (event: string, options: TrackOptions) => void trackEvent(api, event, { category: 'game_update', ...options }).catch(warn(event));

  return function observe(state: RuntimeState): void {
    const game = games.get(state.game_id) ?? {};
    games.set(state.game_id, game);
    const previous = game.status;
    const status = state.status;
    const errorMessage = state.error?.message;
    const base = { game_id: state.game_id, current_version: 'unknown', update_message: state.update_message };
    if (previous === 'checking_update' && status !== 'checking_update') {
      const result: TrackResult = status === 'crashed' ? 'failed' : status === 'updating' ? 'success' : 'no_update';
      const properties: Record<string, unknown> = { ...base, duration_ms: game.checkStart === undefined ? undefined : elapsedSince(game.checkStart), error_message: errorMessage };
      if (result === 'success') properties.target_version = 'unknown';
      send('rallynet_check_version_result', { result, properties });
      game.checkStart = undefined;
    }
    if (previous === 'updating' && status !== 'updating') {
      send('rallynet_update_result', {
        result: status === 'crashed' ? 'failed' : 'success',
        properties: { ...base, target_version: 'unknown', duration_ms: game.updateStart === undefined ? undefined : elapsedSince(game.updateStart), error_message: errorMessage },
      });
      clearProgressBuckets(`runtime-update:${state.game_id}:${game.updateStart ?? 'unknown'}`);
      game.updateStart = undefined;
    }
    if (status === 'checking_update' && previous !== 'checking_update') {
      game.checkStart = startTimer();
      send('rallynet_check_version_start', { properties: base });
    }
    if (status === 'updating') {
      if (previous !== 'updating') {
        game.updateStart = startTimer();
        send('rallynet_update_start', { properties: { ...base, target_version: 'unknown' } });
      }
      trackProgressBuckets(api, {
        key: `runtime-update:${state.game_id}:${game.updateStart ?? 'unknown'}`,
        event: 'rallynet_update_progress',
        progressRate: state.update_progress_rate,
        properties: {
          ...base,
          target_version: 'unknown',
          update_position: state.update_position,
          update_total: state.update_total,
          progress_source: 'legacy_runtime_update',
        },
      });
    }
    game.status = status;
  };
}

export interface DownloadTask {
  task_id: string;
  status: string;
  task_type?: string;
  pipeline_stage?: string;
  package_kind?: string;
  retry_count?: number;
  downloaded_bytes?: number;
  total_bytes?: number;
  speed_bytes_per_sec?: number;
  target_version?: string;
}

/** The dock's download progress in 10 % steps, counted anew for every retry. */
export function trackDownloadProgress(
  api: TelemetryApi,
  task: DownloadTask,
  percent: number,
  detail: { game_id: string; manifest_version?: string; latest_version?: string },
): void {
  const complete = task.total_bytes !== undefined && task.total_bytes > 0 && task.downloaded_bytes === task.total_bytes;
  if (task.pipeline_stage !== 'download' && task.status !== 'downloading' && !complete) return;
  trackProgressBuckets(api, {
    key: `delivery-download:${task.task_id}:${task.retry_count ?? 0}`,
    event: 'rallynet_update_progress',
    progressRate: percent,
    properties: {
      game_id: detail.game_id,
      current_version: detail.manifest_version,
      target_version: task.target_version ?? detail.latest_version,
      task_id: task.task_id,
      task_status: task.status,
      task_type: task.task_type,
      pipeline_stage: task.pipeline_stage,
      package_kind: task.package_kind,
      retry_count: task.retry_count,
      downloaded_bytes: task.downloaded_bytes,
      total_bytes: task.total_bytes,
      speed_bytes_per_sec: task.speed_bytes_per_sec,
      progress_source: 'delivery_download_task',
    },
  });
}
