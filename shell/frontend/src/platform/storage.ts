// The page's storage: local storage where the page has it, else a map that
// lives as long as the page. Read and write failures never reach the caller.

export interface PageStorage {
  readonly mode: 'localStorage' | 'memory';
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export const STORAGE_PREFIX = 'vornw-platform-next.';

function localStorageOrNull(): Storage | null {
  try {
    const storage = typeof window === 'undefined' ? undefined : window.localStorage;
    if (!storage) return null;
    const probe = `${STORAGE_PREFIX}probe`;
    storage.setItem(probe, '1');
    storage.removeItem(probe);
    return storage;
  } catch {
    return null;
  }
}

export function memoryStorage(): PageStorage {
  const values = new Map<string, string>();
  return {
    mode: 'memory',
    get: (key) => values.get(key) ?? null,
    set: (key, value) => void values.set(key, value),
    remove: (key) => void values.delete(key),
  };
}

export function createPageStorage(): PageStorage {
  const storage = localStorageOrNull();
  if (!storage) return memoryStorage();
  return {
    mode: 'localStorage',
    get(key) {
      try {
        return storage.getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        storage.setItem(key, value);
      } catch {
        // A full or locked storage keeps the old value.
      }
    },
    remove(key) {
      try {
        storage.removeItem(key);
      } catch {
        // Nothing to do.
      }
    },
  };
}

/** The JSON value under `key`; unparsable text is removed and read as null. */
export function readJson<T>(storage: PageStorage, key: string): T | null {
  const text = storage.get(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    storage.remove(key);
    return null;
  }
}

export function writeJson(storage: PageStorage, key: string, value: unknown): void {
  try {
    storage.set(key, JSON.stringify(value));
  } catch {
    // Values that cannot be written are dropped.
  }
}
