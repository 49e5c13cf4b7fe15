// Secrets at rest (the remembered password, login tickets): AES-GCM under one
// key that the web view generates as non-extractable and keeps in the origin's
// IndexedDB. The key is stored beside the sealed texts, in the same data
// folder: whoever can read that folder can unseal them, so what protects the
// values is the folder being its owner's alone (0700, its files 0600) and the
// origin's storage being reachable only by the embedded pages. Sealing keeps
// the values out of plain sight in a copy of local storage alone, and never
// exports the key to a script. A sealed text carries a prefix that sets it
// apart from the earlier Base64 form.

export const SEALED_PREFIX = 'vw-sealed.v1:';
const DB_NAME = 'vornw-platform-next.secrets.v1';
const STORE = 'keys';
const KEY_ID = 'auth-secret-key';

/** Where the key lives between page starts. */
export interface KeyStore {
  load(): Promise<CryptoKey | undefined>;
  save(key: CryptoKey): Promise<void>;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function openDb(): Promise<IDBDatabase> {
  const open = indexedDB.open(DB_NAME, 1);
  open.onupgradeneeded = () => open.result.createObjectStore(STORE);
  return request(open);
}

/** The origin's IndexedDB (CryptoKey objects are stored as they are, never exported). */
export function indexedDbKeyStore(): KeyStore {
  return {
    async load() {
      const db = await openDb();
      try {
        const value = await request(db.transaction(STORE, 'readonly').objectStore(STORE).get(KEY_ID));
        return value instanceof CryptoKey ? value : undefined;
      } finally {
        db.close();
      }
    },
    async save(key) {
      const db = await openDb();
      try {
        const tx = db.transaction(STORE, 'readwrite');
        tx.objectStore(STORE).put(key, KEY_ID);
        await new Promise<void>((resolve, reject) => {
          tx.oncomplete = () => resolve();
          tx.onerror = () => reject(tx.error);
          tx.onabort = () => reject(tx.error);
        });
      } finally {
        db.close();
      }
    },
  };
}

/** A key store for one page's life (tests, or a page without IndexedDB). */
export function memoryKeyStore(): KeyStore & { key?: CryptoKey } {
  const store: KeyStore & { key?: CryptoKey } = {
    load: async () => store.key,
    save: async (key) => {
      store.key = key;
    },
  };
  return store;
}

export interface SecretBox {
  seal(plain: string): Promise<string>;
  /** The plain text of a sealed text; null when it cannot be opened (key gone, damaged). */
  open(sealed: string): Promise<string | null>;
}

export function isSealed(text: unknown): text is string {
  return typeof text === 'string' && text.startsWith(SEALED_PREFIX);
}

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The earlier stored form of a password: the Base64 text of its UTF-8 bytes; null when it is not one. */
export function decodeEarlierForm(text: string): string | null {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(fromBase64(text));
  } catch {
    return null;
  }
}

export function createSecretBox(keys: KeyStore = defaultKeyStore()): SecretBox {
  let pending: Promise<CryptoKey> | null = null;
  const key = () => {
    pending ??= (async () => {
      let existing: CryptoKey | undefined;
      try {
        existing = await keys.load();
      } catch {
        existing = undefined;
      }
      if (existing) return existing;
      const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      try {
        await keys.save(fresh);
      } catch {
        // Without a place to keep it, the key lasts as long as the page.
      }
      return fresh;
    })();
    return pending;
  };
  return {
    async seal(plain) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const data = new TextEncoder().encode(plain);
      const cipher = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, await key(), data));
      const joined = new Uint8Array(iv.length + cipher.length);
      joined.set(iv);
      joined.set(cipher, iv.length);
      return SEALED_PREFIX + toBase64(joined);
    },
    async open(sealed) {
      if (!isSealed(sealed)) return null;
      try {
        const bytes = fromBase64(sealed.slice(SEALED_PREFIX.length));
        if (bytes.length < 13) return null;
        const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: bytes.slice(0, 12) }, await key(), bytes.slice(12));
        return new TextDecoder().decode(plain);
      } catch {
        return null;
      }
    },
  };
}

function defaultKeyStore(): KeyStore {
  return typeof indexedDB !== 'undefined' && typeof CryptoKey !== 'undefined' ? indexedDbKeyStore() : memoryKeyStore();
}
