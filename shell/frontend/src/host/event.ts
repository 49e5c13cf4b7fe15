// Host events: the host emits named events with JSON payloads to a window's
// pages; a page hears them only when its window is granted event listening.
import { HOST_MISSING, hostGlobal, type HostEvent, type HostEventName } from './core';

export type { HostEvent } from './core';

/** Removes a listener; calling it again does nothing. */
export type UnlistenFn = () => Promise<void>;

/**
 * Registers `handler` for the host event `event`. Resolves with the function
 * that removes it; rejects with the host's text when the page may not listen,
 * or with HOST_MISSING outside the host. An exception in the handler is written
 * to the console and does not reach the host.
 */
export async function listen<T = unknown>(
  event: HostEventName,
  handler: (e: HostEvent<T>) => void,
): Promise<UnlistenFn> {
  const host = hostGlobal();
  if (!host) throw HOST_MISSING;
  const id = await host.listen(event, (e) => {
    try {
      handler(e as HostEvent<T>);
    } catch (error) {
      console.error(`[vornw-host] listener of ${event} failed`, error);
    }
  });
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    await host.unlisten(event, id);
  };
}

