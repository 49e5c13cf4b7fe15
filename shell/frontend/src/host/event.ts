// Host events: the host emits named events with JSON payloads to a window's
// pages; a page hears them only when its window is granted event listening.
import { HOST_MISSING, hostGlobal, type HostEvent, type HostEventName, type PayloadOf } from './core';

export type { HostEvent } from './core';

/** Removes a listener; calling it again does nothing. */
export type UnlistenFn = () => Promise<void>;

/**
 * Registers `handler` for the host event `event`: it gets the payload as the
 * event's declaration writes it, and the whole event (window label, id)
 * beside it. Resolves with the function that removes it; rejects with the
 * host's text when the page may not listen, or with HOST_MISSING outside the
 * host. An exception in the handler is written to the console and does not
 * reach the host.
 */
export async function listen<E extends HostEventName>(
  event: E,
  handler: (payload: PayloadOf<E>, e: HostEvent<PayloadOf<E>>) => void,
): Promise<UnlistenFn> {
  const host = hostGlobal();
  if (!host) throw HOST_MISSING;
  const id = await host.listen(event, (e) => {
    try {
      const typed = e as HostEvent<PayloadOf<E>>;
      handler(typed.payload, typed);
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

