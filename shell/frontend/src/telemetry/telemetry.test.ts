import { afterEach, describe, expect, it } from 'vitest';
import { channelOf, clearProgressBuckets, createRuntimeWatcher, trackDownloadProgress, trackProgressBuckets, type TelemetryApi } from './telemetry';

function recordingApi() {
  const tracked: Array<Record<string, any>> = [];
  const api: TelemetryApi = {
    telemetry: {
      init: async () => ({}),
      setSuperProperties: async () => ({}),
      flush: async () => ({}),
      track: async (request) => void tracked.push(request as Record<string, any>),
    },
  };
  return { api, tracked };
}

afterEach(() => clearProgressBuckets('k'));

describe('progress steps', () => {
  it('5 → 37 sends 10, 20 and 30; 35 then sends nothing; a new retry count starts again', () => {
    const { api, tracked } = recordingApi();
    const task = { task_id: 't1', status: 'downloading', retry_count: 0 };
    const detail = { game_id: '82', manifest_version: '1.0', latest_version: '1.1' };
    for (const percent of [5, 37, 35]) trackDownloadProgress(api, task, percent, detail);
    expect(tracked.map((e) => e.properties.progress_bucket)).toEqual([10, 20, 30]);
    expect(tracked[2]).toMatchObject({
      event: 'rallynet_update_progress',
      category: 'game_update',
      properties: { progress_percent: 30, raw_progress_rate: 37, task_id: 't1', target_version: '1.1', progress_source: 'delivery_download_task' },
    });
    trackDownloadProgress(api, { ...task, retry_count: 1 }, 12, detail);
    expect(tracked.map((e) => e.properties.progress_bucket)).toEqual([10, 20, 30, 10]);
  });

  it.each([
    ['absent', undefined, []],
    ['not a number', '50', []],
    ['NaN', Number.NaN, []],
    ['below the first step', 9.9, []],
    ['past 100', 250, [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]],
  ])('a rate %s', (_, rate, buckets) => {
    const { api, tracked } = recordingApi();
    trackProgressBuckets(api, { key: 'k', event: 'e', progressRate: rate });
    expect(tracked.map((e) => e.properties.progress_bucket)).toEqual(buckets);
  });

  it('skips a task that is neither downloading nor complete', () => {
    const { api, tracked } = recordingApi();
    trackDownloadProgress(api, { task_id: 't2', status: 'paused', pipeline_stage: 'install' }, 60, { game_id: '82' });
    expect(tracked).toEqual([]);
  });
});

describe('runtime watcher', () => {
  it.each([
    ['running', 'no_update'],
    ['updating', 'success'],
    ['crashed', 'failed'],
  ])('checking_update → %s reports %s', (next, result) => {
    const { api, tracked } = recordingApi();
    const observe = createRuntimeWatcher(api);
    observe({ game_id: '82', status: 'checking_update' });
    observe({ game_id: '82', status: next, error: next === 'crashed' ? { message: '更新服务无响应' } : null });
    expect(tracked[0]).toMatchObject({ event: 'rallynet_check_version_start', properties: { game_id: '82', current_version: 'unknown' } });
    expect(tracked[1]).toMatchObject({ event: 'rallynet_check_version_result', result });
    expect('target_version' in tracked[1].properties).toBe(result === 'success');
  });

  it('reports an update with its steps once each, and its end', () => {
    const { api, tracked } = recordingApi();
    const observe = createRuntimeWatcher(api);
    observe({ game_id: '82', status: 'updating', update_progress_rate: 15 });
    observe({ game_id: '82', status: 'updating', update_progress_rate: 15 });
    observe({ game_id: '82', status: 'updating', update_progress_rate: 22 });
    observe({ game_id: '82', status: 'running' });
    expect(tracked.map((e) => [e.event, e.result, e.properties.progress_bucket])).toEqual([
      ['rallynet_update_start', undefined, undefined],
      ['rallynet_update_progress', undefined, 10],
      ['rallynet_update_progress', undefined, 20],
      ['rallynet_update_result', 'success', undefined],
    ]);
  });
});

describe('channel', () => {
  it.each([
    ['vorn', 'vorn_platform_82_vorn'],
    ['  ', 'vorn_platform_82'],
    ['', 'vorn_platform_82'],
    [undefined, 'vorn_platform_82'],
  ])('inner source %j gives %s', (inner, channel) => {
    expect(channelOf(inner)).toBe(channel);
  });
});
