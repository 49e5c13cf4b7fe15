// The dock's download tasks: the game's current task and the one it follows,
// kept fresh from the delivery events, a poll while the followed task runs and
// a new listing whenever a download starts; a completed download brings a new
// detail and server list, and a new install folder cancels the old downloads.
import { useCallback, useEffect, useRef, useState } from 'react';
import { offerRecoveredDownload } from '../legacy-install';
import type { SharedApi } from '../platform/shared-api';
import { isActiveTask, pickCurrentTask } from './dock-rules';
import { DOCK_TIMING, pageHidden, tasksOf, type Alive } from './dock-support';
import type { DeliveryTask } from './records';

const DOWNLOAD_STARTED_EVENT = 'vornw:legacy-download-started';
const INSTALL_CONFIGURED_EVENT = 'vornw:legacy-install-configured';

/** The current task after an event: the event's snapshot replaces an older one of the same task. */
function withEventTask(gameId: string, event: DeliveryTask, current: DeliveryTask | null): DeliveryTask | null {
  return pickCurrentTask(gameId, [event, current?.task_id === event.task_id ? null : current]);
}

export function useDockTasks(
  api: SharedApi,
  gameId: string,
  alive: Alive,
  reloadCatalog: { loadDetail: (clearCache: boolean) => Promise<void>; loadServers: (forceRefresh: boolean) => Promise<void> },
) {
  const { loadDetail, loadServers } = reloadCatalog;
  const [task, setTask] = useState<DeliveryTask | null>(null);
  const [tracked, setTracked] = useState<DeliveryTask | null>(null);

  /** A task the dock made or was handed becomes both the current and the followed one. */
  const takeTask = useCallback((next: DeliveryTask) => {
    setTask(next);
    setTracked(next);
  }, []);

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
  }, [api, gameId, alive]);

  // Delivery events of the game's downloads.
  useEffect(() => {
    const onTask = (event: DeliveryTask | null) => {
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
      if (!pageHidden()) void listTasks();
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
  }, [api, gameId, alive, loadDetail, loadServers]);

  return { task, setTask, takeTask, listTasks };
}
