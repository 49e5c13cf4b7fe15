// A stand-in for the desktop host's injected global, for page tests. It keeps
// the global's contract (invoke, listen, unlisten, windowLabel) and checks
// every call against the shared command table: unknown names, commands the
// window may not invoke, argument keys that are missing, of the wrong kind or
// unknown, and values that do not survive the trip as JSON. Everything that a
// real host would refuse is refused with the host's own texts; everything that
// a real host would silently accept but that shows a fault of the page
// (unknown keys, non-JSON values) is recorded in `violations`.
import table from '../../src/host/command-table.json';
import type { HostEvent, VornwHost } from '../../src/host/core';

type Kind = 'text' | 'number' | 'boolean' | 'record' | 'any';
interface ArgSpec {
  kind: Kind;
  record?: string;
  optional?: boolean;
  /** The record is read from an object only, never from the array form. */
  objectOnly?: boolean;
}
interface CommandSpec {
  args: Record<string, ArgSpec>;
  payload?: 'ignored';
}
interface AccessSpec {
  commands: string[];
  windowOperations: string[];
  listen: boolean;
}

const COMMANDS = table.commands as Record<string, CommandSpec>;
const WINDOW_OPERATIONS = table.windowOperations as Record<string, CommandSpec>;
const ACCESS = table.access as Record<string, AccessSpec>;
const CLOSE_REQUESTED = 'vornw://close-requested';

export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
  windowLabel: string;
}

/** Answers a call: a value (or a promise of one) resolves it, a throw rejects it. */
export type Handler = (args: Record<string, unknown>, call: FakeCall) => unknown;

export interface FakeHostOptions {
  /** Label of the window that shows the page; "main" unless given. */
  windowLabel?: string;
  /** Labels of further windows that window operations may name. */
  otherWindows?: string[];
  handlers?: Record<string, Handler>;
  /** Fixed replies by command name (usable where functions cannot be passed). */
  replies?: Record<string, unknown>;
  /** Fixed rejection texts by command name. */
  rejections?: Record<string, string>;
}

export interface FakeWindowState {
  visible: boolean;
  minimized: boolean;
  maximized: boolean;
  focused: boolean;
  alwaysOnTop: boolean;
  resizable: boolean;
  maximizable: boolean;
  closed: boolean;
  dragging: number;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  x: number;
  y: number;
}

export interface FakeHost {
  readonly host: VornwHost;
  /** Every call that passed the name and permission checks, in order. */
  readonly calls: FakeCall[];
  /** Faults of the page that a real host would not report. */
  readonly violations: string[];
  readonly windows: Record<string, FakeWindowState>;
  handle(name: string, handler: Handler): void;
  /** Emits a host event to this page; resolves when every listener has run. */
  emit(event: string, payload: unknown): Promise<void>;
  listenerCount(event: string): number;
  /** The next `count` listen calls reject with `text`. */
  failNextListen(count: number, text?: string): void;
}

export const notFound = (name: string) => `Command ${name} not found`;
export const notAllowed = (name: string) => `Command ${name} not allowed by ACL`;
export const LISTEN_REFUSED = notAllowed('event|listen');
export const windowNotFound = (label: string) => `window ${label} not found`;
export const invalidEventName = (name: string) => `invalid event name: ${name}`;

// Event names the host accepts: letters, digits and - / : _.
const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;
export const argError = (key: string, command: string, reason: string) =>
  `invalid args \`${key}\` for command \`${command}\`: ${reason}`;

/** Names a JSON value the way the shell's argument errors do. */
export function describeValue(v: unknown): string {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === 'string') {
    const body = [...v]
      .map((ch) => {
        if (ch === '"' || ch === '\\') return `\\${ch}`;
        if (ch === '\0') return '\\0';
        if (ch === '\t') return '\\t';
        if (ch === '\n') return '\\n';
        if (ch === '\r') return '\\r';
        const code = ch.codePointAt(0)!;
        if (code < 0x20 || code === 0x7f) return `\\u{${code.toString(16)}}`;
        return ch;
      })
      .join('');
    return `string "${body}"`;
  }
  if (Array.isArray(v)) return 'sequence';
  return 'map';
}

function expectation(spec: ArgSpec): string {
  switch (spec.kind) {
    case 'text':
      return 'a string';
    case 'boolean':
      return 'a boolean';
    case 'number':
      return 'f64';
    case 'record':
      return `struct ${spec.record}`;
    default:
      return '';
  }
}

function fits(spec: ArgSpec, v: unknown): boolean {
  switch (spec.kind) {
    case 'text':
      return typeof v === 'string';
    case 'boolean':
      return typeof v === 'boolean';
    case 'number':
      return typeof v === 'number';
    case 'record':
      return v !== null && typeof v === 'object' && !(spec.objectOnly && Array.isArray(v));
    default:
      return true;
  }
}

// Values that JSON would silently change or drop on the way to the host.
function jsonFaults(v: unknown, path: string, out: string[]): void {
  if (typeof v === 'function' || typeof v === 'symbol' || typeof v === 'bigint') {
    out.push(`${path} is a ${typeof v}, not a JSON value`);
  } else if (typeof v === 'number' && !Number.isFinite(v)) {
    out.push(`${path} is ${v}, which JSON turns into null`);
  } else if (Array.isArray(v)) {
    v.forEach((item, i) => {
      if (item === undefined) out.push(`${path}[${i}] is undefined, which JSON turns into null`);
      else jsonFaults(item, `${path}[${i}]`, out);
    });
  } else if (v !== null && typeof v === 'object') {
    const proto = Object.getPrototypeOf(v);
    if (proto !== Object.prototype && proto !== null && typeof (v as { toJSON?: unknown }).toJSON !== 'function') {
      out.push(`${path} is a ${proto?.constructor?.name ?? 'non-plain'} object`);
    }
    for (const [k, item] of Object.entries(v)) jsonFaults(item, `${path}.${k}`, out);
  }
}

function throughJson<T>(v: T): T {
  return v === undefined ? (null as T) : JSON.parse(JSON.stringify(v));
}

function accessFor(label: string): AccessSpec | undefined {
  if (ACCESS[label]) return ACCESS[label];
  for (const [pattern, access] of Object.entries(ACCESS)) {
    if (pattern.endsWith('*') && label.startsWith(pattern.slice(0, -1))) return access;
  }
  return undefined;
}

const DEFAULT_DEVICE_ID = '5f0c2a9e7b3d4c18a6e1f02b9d47c3e8';

// Replies of the few commands that every page start-up makes.
const DEFAULT_HANDLERS: Record<string, Handler> = {
  device_id_get: (args) =>
    typeof args.candidate === 'string' && /^[0-9a-f]{32}$/.test(args.candidate) ? args.candidate : DEFAULT_DEVICE_ID,
  source_config_get: () => ({
    exists: false,
    path: '',
    inner_source: 'vorn',
    ct: 'platform',
    co: '893761',
    login_type: '30',
    param_format: 'HOST=%s PARAM1=%s SERVER=%s',
    source_name: 'VORN',
    netbar: '0',
    source_type: '',
    app_key: '',
    union_id: '',
    custom_url: '',
    custom_main_url: '',
  }),
};

function newWindow(): FakeWindowState {
  return {
    visible: false,
    minimized: false,
    maximized: false,
    focused: false,
    alwaysOnTop: false,
    resizable: true,
    maximizable: true,
    closed: false,
    dragging: 0,
    width: 900,
    height: 500,
    minWidth: 0,
    minHeight: 0,
    x: 0,
    y: 0,
  };
}

export function createFakeHost(options: FakeHostOptions = {}): FakeHost {
  const windowLabel = options.windowLabel ?? 'main';
  const access = accessFor(windowLabel);
  const calls: FakeCall[] = [];
  const violations: string[] = [];
  const windows: Record<string, FakeWindowState> = { [windowLabel]: newWindow() };
  for (const label of options.otherWindows ?? []) windows[label] = newWindow();
  const handlers: Record<string, Handler> = { ...DEFAULT_HANDLERS, ...(options.handlers ?? {}) };
  for (const [name, reply] of Object.entries(options.replies ?? {})) handlers[name] = () => reply;
  for (const [name, text] of Object.entries(options.rejections ?? {})) {
    handlers[name] = () => {
      throw text;
    };
  }
  const listeners = new Map<string, Map<number, (e: HostEvent) => void>>();
  let nextListenerId = 1;
  let listenFailures: { count: number; text: string } = { count: 0, text: '' };
  let delivery: Promise<void> = Promise.resolve();

  // Checks the payload against the command's arguments; returns the refusal
  // text, or undefined when the call may go on.
  function checkArgs(name: string, spec: CommandSpec, args: Record<string, unknown>): string | undefined {
    if (spec.payload === 'ignored') return undefined;
    for (const key of Object.keys(args)) {
      if (!(key in spec.args)) violations.push(`${name}: unexpected argument key \`${key}\``);
    }
    for (const [key, arg] of Object.entries(spec.args)) {
      if (!(key in args)) {
        if (arg.optional) continue;
        return argError(key, name, `command ${name} missing required key ${key}`);
      }
      const v = args[key];
      if (v === null && arg.optional) continue;
      if (!fits(arg, v)) return argError(key, name, `invalid type: ${describeValue(v)}, expected ${expectation(arg)}`);
    }
    return undefined;
  }

  // The host's own checks of a window operation, in its order: the target
  // window (a `label` that is not a text means the calling window), then each
  // further argument. Returns the refusal text, or undefined.
  function checkWindowOperation(name: string, spec: CommandSpec, args: Record<string, unknown>): string | undefined {
    for (const key of Object.keys(args)) {
      if (!(key in spec.args)) violations.push(`${name}: unexpected argument key \`${key}\``);
    }
    if ('label' in args && typeof args.label !== 'string') violations.push(`${name}: label is not a text`);
    if (name === 'window|list') return undefined;
    const label = typeof args.label === 'string' ? args.label : windowLabel;
    if (!windows[label] || windows[label].closed) return windowNotFound(label);
    for (const [key, arg] of Object.entries(spec.args)) {
      if (key === 'label' || fits(arg, args[key])) continue;
      return argError(key, name, arg.kind === 'boolean' ? 'expected a boolean' : 'expected a number');
    }
    return undefined;
  }

  function deliver(event: string, payload: unknown): Promise<void> {
    // The payload is taken as JSON now, as the host serialises it when it
    // emits; per-window order is kept: each emission waits for the one before.
    const text = JSON.stringify(payload ?? null);
    delivery = delivery.then(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      for (const [id, handler] of [...(listeners.get(event) ?? new Map())]) {
        try {
          handler({ event, windowLabel, payload: JSON.parse(text), id });
        } catch (error) {
          violations.push(`listener ${id} of ${event} threw: ${String(error)}`);
        }
      }
    });
    return delivery;
  }

  function windowOperation(name: string, args: Record<string, unknown>): unknown {
    if (name === 'window|list') return Object.keys(windows).filter((l) => !windows[l].closed);
    const label = typeof args.label === 'string' ? args.label : windowLabel;
    const w = windows[label];
    switch (name) {
      case 'window|show':
        w.visible = true;
        break;
      case 'window|hide':
        w.visible = false;
        break;
      case 'window|minimize':
        w.minimized = true;
        w.focused = false;
        break;
      case 'window|unminimize':
        w.minimized = false;
        break;
      case 'window|maximize':
        w.maximized = true;
        break;
      case 'window|unmaximize':
        w.maximized = false;
        break;
      case 'window|set_focus':
        for (const other of Object.values(windows)) other.focused = false;
        w.focused = true;
        break;
      case 'window|close':
        // A close request: the window's pages hear it, and the shell's window
        // handler always keeps the main window open.
        if (label === windowLabel) void deliver(CLOSE_REQUESTED, { label });
        if (label !== 'main') {
          w.closed = true;
          w.visible = false;
        }
        break;
      case 'window|destroy':
        w.closed = true;
        w.visible = false;
        break;
      case 'window|start_dragging':
        w.dragging += 1;
        break;
      case 'window|set_always_on_top':
        w.alwaysOnTop = args.value as boolean;
        break;
      case 'window|set_resizable':
        w.resizable = args.value as boolean;
        break;
      case 'window|set_maximizable':
        w.maximizable = args.value as boolean;
        break;
      case 'window|set_size':
        w.width = args.width as number;
        w.height = args.height as number;
        break;
      case 'window|set_min_size':
        w.minWidth = args.width as number;
        w.minHeight = args.height as number;
        break;
      case 'window|set_position':
        w.x = args.x as number;
        w.y = args.y as number;
        break;
      case 'window|inner_size':
        return { width: w.width, height: w.height };
      case 'window|is_minimized':
        return w.minimized;
      case 'window|is_visible':
        return w.visible;
      default:
        break;
    }
    return null;
  }

  async function invoke(name: string, rawArgs?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<unknown> {
    // An ArrayBuffer or typed array travels as a bytes payload, not as JSON.
    const bytes = rawArgs instanceof ArrayBuffer || ArrayBuffer.isView(rawArgs);
    const faults: string[] = [];
    if (!bytes) jsonFaults(rawArgs, 'args', faults);
    violations.push(...faults.map((f) => `${name}: ${f}`));
    const args = rawArgs === undefined || bytes ? {} : throughJson(rawArgs);
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      violations.push(`${name}: the arguments are not a JSON object`);
      throw argError('', name, 'the arguments are not a JSON object');
    }
    // A window that no capability covers is refused everything, unknown
    // names included.
    if (!access) throw notAllowed(name);
    const isWindowOperation = name in WINDOW_OPERATIONS;
    const spec = isWindowOperation ? WINDOW_OPERATIONS[name] : COMMANDS[name];
    if (!spec) throw notFound(name);
    const granted = isWindowOperation ? access.windowOperations : access.commands;
    if (!granted.includes(name)) throw notAllowed(name);
    const firstKey = Object.keys(spec.args)[0];
    if (bytes && !isWindowOperation && firstKey !== undefined && spec.payload !== 'ignored') {
      throw argError(firstKey, name, `command ${name} expected a value for key ${firstKey} but the IPC call used a bytes payload`);
    }
    const refusal = isWindowOperation ? checkWindowOperation(name, spec, args) : checkArgs(name, spec, args);
    if (refusal) throw refusal;
    const call: FakeCall = { name, args, windowLabel };
    calls.push(call);
    if (isWindowOperation && !handlers[name]) return windowOperation(name, args);
    const handler = handlers[name];
    if (!handler) return null;
    try {
      return throughJson(await handler(args, call));
    } catch (error) {
      throw error instanceof Error ? error.message : error;
    }
  }

  const host: VornwHost = Object.freeze({
    windowLabel,
    invoke: (name: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView) => invoke(name, args),
    listen: async (event: string, handler: (e: HostEvent) => void) => {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        violations.push('listen: needs an event name and a handler function');
        throw 'listen needs an event name and a handler';
      }
      if (!access?.listen) throw LISTEN_REFUSED;
      if (!EVENT_NAME.test(event)) throw invalidEventName(event);
      if (listenFailures.count > 0) {
        listenFailures.count -= 1;
        throw listenFailures.text;
      }
      const id = nextListenerId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return id;
    },
    unlisten: async (event: string, id: number) => {
      const set = listeners.get(event);
      set?.delete(id);
      if (set && set.size === 0) listeners.delete(event);
      return null;
    },
  });

  return {
    host,
    calls,
    violations,
    windows,
    handle(name, handler) {
      if (!(name in COMMANDS) && !(name in WINDOW_OPERATIONS)) throw new Error(`no such command: ${name}`);
      handlers[name] = handler;
    },
    emit(event, payload) {
      const faults: string[] = [];
      jsonFaults(payload, 'payload', faults);
      if (faults.length) throw new Error(`event ${event}: ${faults.join('; ')}`);
      return deliver(event, payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    failNextListen(count, text = 'listen failed') {
      listenFailures = { count, text };
    },
  };
}
