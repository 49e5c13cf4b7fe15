// The dock's first reads: its detail, servers and tasks, each a moment after
// the dock has mounted (the servers first), so that the first frame does not
// wait for them.
import { useEffect } from 'react';
import { DOCK_TIMING } from './dock-support';

export function useDockFirstReads(loadDetail: (clearCache: boolean) => unknown, loadServers: (forceRefresh: boolean) => unknown, listTasks: () => unknown) {
  useEffect(() => {
    const timers = [
      setTimeout(() => void loadDetail(false), DOCK_TIMING.detailMs),
      setTimeout(() => void loadServers(false), DOCK_TIMING.serversMs),
      setTimeout(() => void listTasks(), DOCK_TIMING.tasksMs),
    ];
    return () => timers.forEach(clearTimeout);
  }, [loadDetail, loadServers, listTasks]);
}
