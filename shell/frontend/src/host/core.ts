// The page's one road to the desktop host: the global that the host injects
// into every frame before the page's scripts run. Only the modules in this
// folder touch it.

import type { CommandArguments, CommandReplies, EventPayloads } from '@vornw/command-records';

// The shell's command table, exported from its C++ declarations at build time.
type CommandTable = typeof import('@vornw/command-table');

/** A command of the shell, as the dispatcher names it. */
export type CommandName = keyof CommandTable['commands'] & keyof CommandReplies & keyof CommandArguments;
/** A window operation of the framework (`window|show`, ...). */
export type WindowOperationName = keyof CommandTable['windowOperations'];

/** The payloads of the events the framework sends to a window's own pages. */
export interface WindowEventPayloads {
  'vornw://close-requested': { label: string };
  'vornw://focus-changed': { focused: boolean; label: string };
}
/** An event the shell sends, or one the framework sends to a window's own pages. */
export type HostEventName = keyof EventPayloads | keyof WindowEventPayloads;
/** What event `E` carries, as the shell writes it (generated from its declaration). */
export type PayloadOf<E extends HostEventName> = E extends keyof EventPayloads
  ? EventPayloads[E]
  : E extends keyof WindowEventPayloads
    ? WindowEventPayloads[E]
    : never;

/** What a command replies, as the shell writes it (generated from its declaration). */
export type ReplyOf<N extends CommandName> = CommandReplies[N];
/** A command's JSON arguments by key, as the shell reads them (generated from its declaration). */
export type ArgumentsOf<N extends CommandName> = CommandArguments[N];
/** The arguments of `invoke`: left out where the command requires none. */
export type ArgumentList<N extends CommandName> = {} extends CommandArguments[N]
  ? [args?: CommandArguments[N]]
  : [args: CommandArguments[N]];

// The framework's events are the table's.
type SameKeys<A, B> = [keyof A] extends [keyof B] ? ([keyof B] extends [keyof A] ? true : false) : false;
const windowEventsMatch: SameKeys<WindowEventPayloads, CommandTable['windowEvents']> = true;
void windowEventsMatch;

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
 * Runs a command in the host with its JSON arguments. Resolves with the reply
 * as the command's declaration writes it (null when the command replies
 * nothing); rejects with the host's text unchanged (the command's error text,
 * "Command {name} not allowed by ACL", "Command {name} not found"), or with
 * HOST_MISSING outside the host.
 */
export function invoke<N extends CommandName>(name: N, ...args: ArgumentList<N>): Promise<ReplyOf<N>> {
  return send(name, args[0]) as Promise<ReplyOf<N>>;
}

/** Runs a window operation of the framework; rejects as `invoke` does. */
export function invokeWindowOperation(name: WindowOperationName, args?: Record<string, unknown>): Promise<unknown> {
  return send(name, args);
}

function send(name: string, args: object | undefined): Promise<unknown> {
  const host = hostGlobal();
  if (!host) return Promise.reject(HOST_MISSING);
  // A host that throws instead of rejecting still ends in a rejection.
  return new Promise<unknown>((resolve, reject) => {
    host.invoke(name, args as Record<string, unknown> | undefined).then(resolve, reject);
  });
}
