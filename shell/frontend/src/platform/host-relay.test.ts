// A file of its own: the relay is registered once per page (module).
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost as install, removeFakeHost } from '../../test/fake-host/install';
import { createSharedApi } from './shared-api';
import { memoryStorage } from './storage';

afterEach(removeFakeHost);

describe('host relay', () => {
  it('relays host events once per page to the newest bus', async () => {
    const fake = install();
    const older = createSharedApi({ storage: memoryStorage() });
    const newer = createSharedApi({ storage: memoryStorage() });
    await vi.waitFor(() => expect(fake.listenerCount('delivery:task_progress')).toBe(1));
    const heard: Array<[string, unknown]> = [];
    older.bridge.subscribeDeliveryTaskProgress((p) => heard.push(['older', p]));
    const remove = newer.bridge.subscribeDeliveryTaskProgress((p) => heard.push(['newer', p]));
    await fake.emit('delivery:task_progress', { task_id: 't1', progress: 0.5 });
    expect(heard).toEqual([['newer', { task_id: 't1', progress: 0.5 }]]);
    remove();
    expect(newer.events.names()).not.toContain('delivery:task_progress');
  });

});
