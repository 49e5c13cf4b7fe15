// A file of its own: the lifecycle runs once per page (module).
import { describe, expect, it, vi } from 'vitest';
import { installFakeHost } from '../../test/fake-host/install';
import { initializeDeviceCode, resetDeviceCodeForTests } from '../platform/device-code';
import { runBeforeQuitHooks } from '../platform/quit-hooks';
import { createSharedApi } from '../platform/shared-api';
import { memoryStorage } from '../platform/storage';
import { START_MARK_KEY, startTelemetryLifecycle } from './telemetry';

describe('telemetry lifecycle', () => {
  it('starts the session once with the start event, and sends the exit and the flush before quitting', async () => {
    const fake = installFakeHost({
      replies: { telemetry_init: { device_id: 'd1', session_id: 's1' } },
    });
    resetDeviceCodeForTests(memoryStorage());
    await initializeDeviceCode();
    sessionStorage.setItem(START_MARK_KEY, String(performance.now() - 50));
    const api = createSharedApi({ storage: memoryStorage() });
    await startTelemetryLifecycle(api);
    await startTelemetryLifecycle(api);
    const requests = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args.request as Record<string, any>);
    expect(requests('telemetry_init')).toEqual([
      expect.objectContaining({ app_id: '82', channel: 'vorn_platform_82_vorn', client_version: '0.1.0', platform: 'windows', device_id: expect.stringMatching(/^[0-9a-f]{32}$/) }),
    ]);
    expect(requests('telemetry_init')[0].session_id).toMatch(/^session-\d+-[0-9a-f]{8}$/);
    expect(requests('telemetry_set_super_properties')).toEqual([
      { properties: { product_name: 'Desktop Shell Template', device_id: 'd1', session_id: 's1' } },
    ]);
    const [start] = requests('telemetry_track');
    expect(start).toMatchObject({ event: 'platform_start', category: 'platform', result: 'success', properties: { launch_source: 'desktop' } });
    expect(start.properties.startup_duration_ms).toBeGreaterThanOrEqual(50);
    expect(fake.violations).toEqual([]);

    await runBeforeQuitHooks();
    expect(requests('telemetry_track').map((r) => r.event)).toEqual(['platform_start', 'platform_exit']);
    expect(requests('telemetry_flush')).toEqual([{ reason: 'main_window_close' }]);
    window.dispatchEvent(new Event('unload'));
    await vi.waitFor(() => expect(requests('telemetry_flush')).toHaveLength(1));
  });

  it('logs a failed start as a warning and fails nothing', async () => {
    vi.resetModules();
    const fake = installFakeHost({ rejections: { telemetry_init: '遥测未初始化。' } });
    const device = await import('../platform/device-code');
    device.resetDeviceCodeForTests(memoryStorage());
    await device.initializeDeviceCode();
    const fresh = await import('./telemetry');
    const shared = await import('../platform/shared-api');
    await expect(fresh.startTelemetryLifecycle(shared.createSharedApi({ storage: memoryStorage() }))).resolves.toBeUndefined();
    await vi.waitFor(() =>
      expect(fake.calls.map((c) => c.args.request as { category?: string; message?: string })).toContainEqual(
        expect.objectContaining({ category: 'telemetry.lifecycle', message: '芬威遥测生命周期初始化失败。' }),
      ),
    );
  });

  it('waits for the first frame to start, unless a quit comes first: then it starts at once and the exit follows the start', async () => {
    vi.resetModules();
    const fake = installFakeHost({ replies: { telemetry_init: { device_id: 'd1', session_id: 's1' } } });
    const device = await import('../platform/device-code');
    device.resetDeviceCodeForTests(memoryStorage());
    await device.initializeDeviceCode();
    const fresh = await import('./telemetry');
    const hooks = await import('../platform/quit-hooks');
    const shared = await import('../platform/shared-api');
    const names = () => fake.calls.map((c) => c.name).filter((name) => name.startsWith('telemetry_'));
    const events = () => fake.calls.filter((c) => c.name === 'telemetry_track').map((c) => (c.args.request as { event: string }).event);
    // The first frame never comes.
    const lifecycle = fresh.startTelemetryLifecycle(shared.createSharedApi({ storage: memoryStorage() }), new Promise(() => undefined));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(names()).toEqual([]);
    await hooks.runBeforeQuitHooks();
    await lifecycle;
    expect(names()).toEqual(['telemetry_init', 'telemetry_set_super_properties', 'telemetry_track', 'telemetry_track', 'telemetry_flush']);
    expect(events()).toEqual(['platform_start', 'platform_exit']);
  });
});
