// The shared API for the React tree: created once per page, its quit pause
// registered for as long as the provider lives; the page's telemetry session
// starts after the first frame.
import { createContext, useContext, useEffect, type ReactNode } from 'react';
import { afterFirstFrame } from '../shell/first-frame';
import { startTelemetryLifecycle } from '../telemetry/telemetry';
import { createSharedApi, type SharedApi } from './shared-api';

const SharedApiContext = createContext<SharedApi | null>(null);

let pageApi: SharedApi | null = null;

/** The page's shared API; the first call creates it (and fails outside the host). */
export function pageSharedApi(): SharedApi {
  pageApi ??= createSharedApi();
  return pageApi;
}

export function SharedApiProvider({ api, children }: { api?: SharedApi; children: ReactNode }) {
  const value = api ?? pageSharedApi();
  useEffect(() => value.registerQuitPause(), [value]);
  useEffect(() => {
    if (value === pageApi) void startTelemetryLifecycle(value, afterFirstFrame());
  }, [value]);
  return <SharedApiContext.Provider value={value}>{children}</SharedApiContext.Provider>;
}

export function useSharedApi(): SharedApi {
  const api = useContext(SharedApiContext);
  if (!api) throw new Error('useSharedApi must be used inside SharedApiProvider');
  return api;
}
