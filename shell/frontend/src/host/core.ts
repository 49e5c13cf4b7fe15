// The page's one road to the desktop host: the global that the host injects
// into every frame before the page's scripts run. Only the modules in this
// folder touch it.

import type { CommandReplies } from '@vornw/command-records';

// The shell's command table, exported from its C++ declarations at build time.
type CommandTable = typeof import('@vornw/command-table');

/** A command of the shell, as the dispatcher names it. */
export type CommandName = keyof CommandTable['commands'];
/** A window operation of the framework (`window|show`, ...). */
export type WindowOperationName = keyof CommandTable['windowOperations'];
/** An event the shell sends, or one the framework sends to a window's own pages. */
export type HostEventName = keyof CommandTable['events'] | keyof CommandTable['windowEvents'];

/** What a command replies, as the shell writes it (generated from its declaration); unknown for a window operation. */
export type ReplyOf<N> = N extends keyof CommandReplies ? CommandReplies[N] : unknown;

export interface HostEvent<T = unknown> {
  event: string;
  windowLabel: string;
  payload: T;
  id: number;
}

export interface VornwHost {
  /** `args` is a JSON object, or bytes sent as a bytes payload. */
  invoke(name: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent) => void): Promise<number>;
  /** Resolves null, also for an id that is not registered. */
  unlisten(event: string, id: number): Promise<unknown>;
  readonly windowLabel: string;
}

declare global {
  interface Window {
    __VORNW_HOST__?: VornwHost;
  }
}

/** Rejection text of every host call made outside the desktop host. */
export const HOST_MISSING = 'desktop host is not present (window.__VORNW_HOST__ is missing)';

/** The injected host global, or undefined outside the desktop host. */
export function hostGlobal(): VornwHost | undefined {
  if (typeof window === 'undefined') return undefined;
  const host = window.__VORNW_HOST__;
  return host && typeof host.invoke === 'function' ? host : undefined;
}

/** True when the page runs inside the desktop host. */
export function isDesktopHost(): boolean {
  return hostGlobal() !== undefined;
}

/** The label of the window that shows this page, or undefined outside the host. */
export function currentWindowLabel(): string | undefined {
  return hostGlobal()?.windowLabel;
}

/**
 * Runs a command in the host. Resolves with the reply (null when the command
 * replies nothing): a command's reply is typed as its declaration writes it,
 * unless the caller names another type; rejects with the host's text unchanged
 * (the command's error text, "Command {name} not allowed by ACL", "Command
 * {name} not found"), or with HOST_MISSING outside the host.
 */
export function invoke<N extends CommandName>(name: N, args?: Record<string, unknown>): Promise<ReplyOf<N>>;
export function invoke<T = unknown>(name: CommandName | WindowOperationName, args?: Record<string, unknown>): Promise<T>;
export function invoke(name: CommandName | WindowOperationName, args?: Record<string, unknown>): Promise<unknown> {
  const host = hostGlobal();
  if (!host) return Promise.reject(HOST_MISSING);
  // A host that throws instead of rejecting still ends in a rejection.
  return new Promise<unknown>((resolve, reject) => {
    host.invoke(name, args).then(resolve, reject);
  });
}
