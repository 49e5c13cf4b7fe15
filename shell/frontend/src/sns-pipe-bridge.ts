// Relays of the child windows' events (QQ/WeChat sign-in, registration) to the
// sign-in page: each value waits in its slot until the page takes it, and is
// also dispatched as a page event for a page that is already mounted.
import { isDesktopHost } from './host/core';
import { listen, type UnlistenFn } from './host/event';

export const SNS_PIPE_PAGE_EVENT = 'vornw:sns-login-pipe';
export const SNS_MSG_PAGE_EVENT = 'vornw:sns-login-msg';
export const ASSIST_REGISTER_PAGE_EVENT = 'vornw:assist-register-pipe';

export interface Registration {
  account: string;
  password: string;
}

let pendingTicket: string | null = null;
let pendingMessage: string | null = null;
let pendingRegistration: Registration | null = null;

/** A sign-in payload as the text the page works with. */
export function normalizeSignInPayload(payload: unknown): string {
  if (typeof payload === 'string') {
    const trimmed = payload.trim();
    if (trimmed.length >= 2 && trimmed.startsWith('"') && trimmed.endsWith('"')) {
      try {
        const parsed: unknown = JSON.parse(trimmed);
        return typeof parsed === 'string' ? parsed : payload;
      } catch {
        return payload;
      }
    }
    return payload;
  }
  if (payload !== null && typeof payload === 'object') {
    const { token, payload: inner } = payload as { token?: unknown; payload?: unknown };
    if (typeof token === 'string') return token;
    if (typeof inner === 'string') return inner;
  }
  return payload === null || payload === undefined ? '' : String(payload);
}

/** A registration, or null when it names no account. */
export function normalizeRegistration(payload: unknown): Registration | null {
  if (payload === null || typeof payload !== 'object') return null;
  const { account, password } = payload as { account?: unknown; password?: unknown };
  if (typeof account !== 'string' || account.trim() === '') return null;
  return { account: account.trim(), password: typeof password === 'string' ? password : '' };
}

function dispatch(name: string, detail: unknown) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

interface Relay {
  installed: boolean;
  warning: string;
  register: () => Array<Promise<UnlistenFn>>;
}

const signInRelay: Relay = {
  installed: false,
  warning: '[vornw-sns-bridge] registering the sign-in listener failed; tickets will not be filled in automatically',
  register: () => [
    listen('sns-login-pipe', (payload) => {
      pendingTicket = normalizeSignInPayload(payload);
      dispatch(SNS_PIPE_PAGE_EVENT, pendingTicket);
    }),
    listen('sns-login-msg', (payload) => {
      pendingMessage = normalizeSignInPayload(payload);
      dispatch(SNS_MSG_PAGE_EVENT, pendingMessage);
    }),
  ],
};

const registerRelay: Relay = {
  installed: false,
  warning: '[vornw-assist-register] registering the registration listener failed',
  register: () => [
    listen('assist-register-pipe', (payload) => {
      const registration = normalizeRegistration(payload);
      if (!registration) return;
      pendingRegistration = registration;
      dispatch(ASSIST_REGISTER_PAGE_EVENT, registration);
    }),
  ],
};

async function attempt(relay: Relay): Promise<void> {
  if (relay.installed || typeof window === 'undefined' || !isDesktopHost()) return;
  relay.installed = true;
  const results = await Promise.allSettled(relay.register());
  const failure = results.find((result) => result.status === 'rejected');
  if (!failure) return;
  // Remove the half that did register, so that a later attempt registers each once.
  for (const result of results) if (result.status === 'fulfilled') await result.value().catch(() => undefined);
  relay.installed = false;
  console.warn(relay.warning, (failure as PromiseRejectedResult).reason);
}

/** Retries that catch a host which is not ready at the very first moment. */
export const RELAY_RETRY_DELAYS_MS = [0, 50];

function attemptRepeatedly(relay: Relay) {
  void attempt(relay);
  queueMicrotask(() => void attempt(relay));
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => void attempt(relay));
  for (const delay of RELAY_RETRY_DELAYS_MS) setTimeout(() => void attempt(relay), delay);
}

export function installSnsLoginRelays(): void {
  attemptRepeatedly(signInRelay);
}

export function installAssistRegisterRelay(): void {
  attemptRepeatedly(registerRelay);
}

export function takePendingTicket(): string | null {
  const value = pendingTicket;
  pendingTicket = null;
  return value;
}

export function takePendingMessage(): string | null {
  const value = pendingMessage;
  pendingMessage = null;
  return value;
}

export function takePendingRegistration(): Registration | null {
  const value = pendingRegistration;
  pendingRegistration = null;
  return value;
}

export function clearPendingTicket(): void {
  pendingTicket = null;
}

export function clearPendingMessage(): void {
  pendingMessage = null;
}

export function clearPendingRegistration(): void {
  pendingRegistration = null;
}
