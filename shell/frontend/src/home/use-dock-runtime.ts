// The game's process as the dock shows it: read at once and on every change
// the host reports, polled while it is busy or running, and taken over from
// the post-login update check's snapshot.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { setPreflightStatus, type PreflightUpdateState } from '../legacy-install';
import type { SharedApi } from '../platform/shared-api';
import { createRuntimeWatcher } from '../telemetry/telemetry';
import { DOCK_TIMING, pageHidden, type Alive } from './dock-support';
import type { RuntimeProcessState } from './records';

const RUNTIME_BUSY = ['checking_update', 'updating', 'launching'];
const RUNTIME_POLLED = [...RUNTIME_BUSY, 'running'];

export function useDockRuntime(api: SharedApi, gameId: string, alive: Alive, preflight: PreflightUpdateState) {
  const [runtime, setRuntime] = useState<RuntimeProcessState | null>(null);
  const [launchBusy, setLaunchBusy] = useState(false);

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
      const state = await api.runtime.getProcessState({ game_id: gameId });
      if (alive.current && state) takeRuntime(state);
    } catch (error) {
      console.warn('[vornw-runtime] runtime state polling failed', error);
    }
  }, [api, gameId, alive, takeRuntime]);

  useEffect(() => {
    void pollRuntime();
    return api.bridge.subscribeRuntimeProcessStateChanged((state) => {
      if (state?.game_id === gameId) takeRuntime(state);
    });
  }, [api, gameId, pollRuntime, takeRuntime]);

  const runtimePolled = launchBusy || (runtime !== null && RUNTIME_POLLED.includes(runtime.status));
  useEffect(() => {
    if (!runtimePolled) return;
    const tick = () => {
      if (!pageHidden()) void pollRuntime();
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

  return { runtime, launchBusy, setLaunchBusy, takeRuntime };
}
