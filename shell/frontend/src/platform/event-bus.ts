// The page-side event bus: listeners by event name, called in the order in
// which they subscribed.

export type Listener<T = unknown> = (payload: T) => void;

export class EventBus {
  private readonly listeners = new Map<string, Set<Listener>>();

  subscribe<T = unknown>(name: string, listener: Listener<T>): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(listener as Listener);
    return () => {
      const current = this.listeners.get(name);
      if (!current) return;
      current.delete(listener as Listener);
      if (current.size === 0) this.listeners.delete(name);
    };
  }

  publish(name: string, payload: unknown): void {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const listener of [...set]) listener(payload);
  }

  /** Names that have at least one listener. */
  names(): string[] {
    return [...this.listeners.keys()];
  }
}
