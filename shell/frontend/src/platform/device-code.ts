// The device code: 32 lower-case hexadecimal digits, asked of the shell once
// per page (it keeps the machine's code) and kept in local storage.
import { invoke, isDesktopHost } from '../host/core';
import { createPageStorage, type PageStorage } from './storage';

export const DEVICE_CODE_KEY = 'vornw-platform-next.device-code.v1';
export const INVALID_DEVICE_CODE = '主程序返回了无效设备号';
export const DEVICE_CODE_NOT_READY = '设备号尚未初始化';

/** The code in its one form, or null when the text is not a device code. */
export function normalizeDeviceCode(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  let code = text.trim().toLowerCase();
  if (code.startsWith('vornw-')) code = code.slice('vornw-'.length);
  code = code.replace(/[{}-]/g, '');
  return /^[0-9a-f]{32}$/.test(code) ? code : null;
}

function randomCode(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

let cached: string | null = null;
let storage: PageStorage | null = null;

function pageStorage(): PageStorage {
  storage ??= createPageStorage();
  return storage;
}

/** Start-up: asks the shell (inside the host) and stores the code. */
export async function initializeDeviceCode(): Promise<string> {
  const store = pageStorage();
  let stored: string | null = null;
  try {
    stored = store.get(DEVICE_CODE_KEY);
  } catch {
    stored = null;
  }
  let code: string | null;
  if (isDesktopHost()) {
    const answer = await invoke('device_id_get', { candidate: stored });
    code = normalizeDeviceCode(answer);
    if (code === null) throw new Error(INVALID_DEVICE_CODE);
  } else {
    code = normalizeDeviceCode(stored) ?? randomCode();
  }
  try {
    store.set(DEVICE_CODE_KEY, code);
  } catch {
    // The shell keeps the code as well.
  }
  cached = code;
  return code;
}

/** The page's device code. */
export async function getDeviceCode(): Promise<string> {
  if (cached !== null) return cached;
  if (isDesktopHost()) throw new Error(DEVICE_CODE_NOT_READY);
  return initializeDeviceCode();
}

/** Forgets the page's code (tests start each case with a fresh page). */
export function resetDeviceCodeForTests(next?: PageStorage): void {
  cached = null;
  storage = next ?? null;
}
