// A stand-in for the desktop host's injected global, for page tests. It keeps
// the global's contract (invoke, listen, unlisten, windowLabel) and checks
// every call against the shell's exported command table: the grants of the
// window and page origin, unknown names, and each argument by the record
// layer's reading rules with the shell's own texts. Everything that a real
// host would refuse is refused with the host's texts; everything that a real
// host would silently accept but that shows a fault of the page (keys no
// record or command knows, values that do not survive the trip as JSON, events
// outside the table) is recorded in `violations` or refused outright.
import table from '@vornw/command-table';
import type { CommandName, HostEvent, HostEventName, ReplyOf, VornwHost } from '../../src/host/core';
import type { EventPayloads } from '@vornw/command-records';
import { describe, fromJs, parseJson, readKind, writtenFault, type JsonValue } from './json-reading';
import replyFixtures from './replies.json';
import { createCatalogModel, type CatalogModel, type CatalogModelOptions } from './catalog-model';
import { createDeliveryModel, type DeliveryModel, type DeliveryModelOptions } from './delivery-model';
import { createRuntimeModel, type RuntimeModel, type RuntimeModelOptions } from './runtime-model';
import { installModel, writtenCandidate, type InstallModelOptions } from './install-model';
import { legacyModel, type LegacyModelOptions } from './legacy-model';

/** A reply the shell writes, kept as a fixture that the record layer's test reads back. */
export interface ReplyFixture {
  command: string;
  record: string;
  reply: unknown;
}
export const REPLIES = replyFixtures as Record<string, ReplyFixture>;

/** The fixture reply `name`, as a fresh value. */
export function fixtureReply(name: string): unknown {
  const fixture = REPLIES[name];
  if (!fixture) throw new Error(`no reply fixture ${name}`);
  return JSON.parse(JSON.stringify(fixture.reply));
}

/** The SDK reply of each account operation unless a test gives another. */
export const DEFAULT_SDK_REPLIES: Record<string, string> = {
  password: 'sdk-password',
  phone: 'sdk-phone',
  sms: 'sdk-sms',
  'third-party': 'sdk-third-party',
  pebble: 'sdk-pebble',
  'sns-url': 'sdk-sns-url',
  'assist-url': 'sdk-assist-url',
  roles: 'sdk-roles',
};

interface ArgSpec {
  key: string;
  from: 'app' | 'state' | 'window' | 'json';
  kind?: string;
  optional?: boolean;
}
interface CommandSpec {
  mode: string;
  args: ArgSpec[];
  reply: string;
  hasBody: boolean;
}
interface OperationSpec {
  args: ArgSpec[];
  reply: string;
}
interface AccessRow {
  identifier: string;
  windows: string[];
  origins: string[];
  commands: string[];
  windowOperations: string[];
  listen: boolean;
  unlisten: boolean;
}

const COMMANDS = table.commands as unknown as Record<string, CommandSpec>;
const WINDOW_OPERATIONS = table.windowOperations as unknown as Record<string, OperationSpec>;
const ACCESS = table.access as unknown as AccessRow[];
const EVENTS = new Set([...Object.keys(table.events), ...Object.keys(table.windowEvents)]);
const EVENT_PAYLOADS = table.events as unknown as Record<string, { payload: string }>;
const CLOSE_REQUESTED = 'vornw://close-requested';
const FOCUS_CHANGED = 'vornw://focus-changed';
const EVENT_LISTEN = 'event|listen';
const EVENT_UNLISTEN = 'event|unlisten';

/** The origin of the embedded pages. */
export const LOCAL_ORIGIN = 'vornw://localhost';

export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
  windowLabel: string;
}

/** Answers a call: a value (or a promise of one) resolves it, a throw rejects it. */
export type Handler = (args: Record<string, unknown>, call: FakeCall) => unknown;
/** A handler of command `N`, whose replies are the command's reply as the shell writes it. */
export type CommandHandler<N extends CommandName> = (args: Record<string, unknown>, call: FakeCall) => ReplyOf<N> | Promise<ReplyOf<N>>;
/** Handlers by command, each typed by its command's reply. */
export type CommandHandlers = { [N in CommandName]?: CommandHandler<N> };
/** How a model sends a shell event: with the payload its declaration carries. */
export type ModelEmit = <E extends keyof EventPayloads>(event: E, payload: EventPayloads[E]) => Promise<void>;

export interface FakeHostOptions {
  /** Label of the window that shows the page; "main" unless given. */
  windowLabel?: string;
  /** Address of the page; the embedded pages' origin unless given. */
  pageUrl?: string;
  /** Labels of further windows that window operations may name. */
  otherWindows?: string[];
  handlers?: Record<string, Handler>;
  /** Fixed replies by command name (usable where functions cannot be passed). */
  replies?: Record<string, unknown>;
  /** Fixed rejection texts by command name. */
  rejections?: Record<string, string>;
  /** Replies of `legacy_sdk_call` by operation (the fixtures' replies otherwise). */
  sdkReplies?: Record<string, unknown>;
  /** Rejection texts of `legacy_sdk_call` by operation, as the shell's SDK failures. */
  sdkRejections?: Record<string, string>;
  /** Calls held until `release`: a command name, or "legacy_sdk_call:<operation>". */
  hold?: string[];
  /** Stateful stand-ins for the catalog, delivery and runtime commands (they answer those commands). */
  models?: { catalog?: CatalogModelOptions; delivery?: DeliveryModelOptions; runtime?: RuntimeModelOptions };
  /** The install-folder commands as a model with state. */
  install?: InstallModelOptions;
  /** The older client's hand-off and the game's download tasks. */
  legacy?: LegacyModelOptions;
}

export interface FakeModels {
  catalog?: CatalogModel;
  delivery?: DeliveryModel;
  runtime?: RuntimeModel;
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
  /** The models asked for in the options. */
  readonly models: FakeModels;
  // A test's own handlers, replies and events are taken as given (a test may
  // send what the shell never would, to see the page cope); the models' are
  // typed (CommandHandlers, ModelEmit) and checked when they run.
  handle(name: string, handler: Handler): void;
  /** Emits a host event of the table to this page; resolves when every listener has run. */
  emit(event: HostEventName | string, payload: unknown): Promise<void>;
  listenerCount(event: string): number;
  /** The next `count` listen calls reject with `text`. */
  failNextListen(count: number, text?: string): void;
  /** Holds the calls of `name` from now on, as the option `hold` does from the start. */
  hold(name: string): void;
  /** Lets the held calls of `name` (see `hold`) go on; returns how many were waiting. */
  release(name: string): number;
}

export const notFound = (name: string) => `Command ${name} not found`;
export const notAllowed = (name: string) => `Command ${name} not allowed by ACL`;
export const LISTEN_REFUSED = notAllowed(EVENT_LISTEN);
export const windowNotFound = (label: string) => `window ${label} not found`;
export const invalidEventName = (name: string) => `invalid event name: ${name}`;
/** The fake host's own refusal of an event the command table does not name. */
export const unknownEvent = (name: string) => `event ${name} is not in the command table`;

// Event names the host accepts: letters, digits and - / : _.
const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;
export const argError = (key: string, command: string, reason: string) =>
  `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
const bytesError = (key: string, command: string) =>
  argError(key, command, `command ${command} expected a value for key ${key} but the IPC call used a bytes payload`);

/** Names a JavaScript value the way the shell's argument errors do, after its trip as JSON. */
export function describeValue(v: unknown): string {
  return describe(fromJs(v) ?? { t: 'null' });
}

// Values that JSON would silently change or drop on the way to the host.
function jsonFaults(v: unknown, path: string, out: string[], seen = new Set<unknown>()): void {
  if (typeof v === 'function' || typeof v === 'symbol' || typeof v === 'bigint') {
    out.push(`${path} is a ${typeof v}, not a JSON value`);
  } else if (typeof v === 'number' && !Number.isFinite(v)) {
    out.push(`${path} is ${v}, which JSON turns into null`);
  } else if (v !== null && typeof v === 'object') {
    if (seen.has(v)) return;
    seen.add(v);
    if (Array.isArray(v)) {
      v.forEach((item, i) => {
        if (item === undefined) out.push(`${path}[${i}] is undefined, which JSON turns into null`);
        else jsonFaults(item, `${path}[${i}]`, out, seen);
      });
      return;
    }
    const proto = Object.getPrototypeOf(v);
    if (proto !== Object.prototype && proto !== null && typeof (v as { toJSON?: unknown }).toJSON !== 'function') {
      out.push(`${path} is a ${proto?.constructor?.name ?? 'non-plain'} object`);
    }
    for (const [k, item] of Object.entries(v)) jsonFaults(item, `${path}.${k}`, out, seen);
  }
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

// Whether a text or key of a JSON value holds half of a surrogate pair: the
// shell's JSON reader refuses the whole payload then.
function holdsLoneSurrogate(v: unknown): boolean {
  if (typeof v === 'string') return LONE_SURROGATE.test(v);
  if (v === null || typeof v !== 'object') return false;
  if (Array.isArray(v)) return v.some(holdsLoneSurrogate);
  return Object.entries(v).some(([k, item]) => LONE_SURROGATE.test(k) || holdsLoneSurrogate(item));
}

/** The shell's refusal of a payload it cannot read as JSON. */
export const invalidPayload = (name: string) => `invalid payload for command ${name}`;

function throughJson<T>(v: T): T {
  return v === undefined ? (null as T) : JSON.parse(JSON.stringify(v));
}

interface PageUrl {
  scheme: string;
  host: string;
  local: boolean;
}

function parsePageUrl(url: string): PageUrl | undefined {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/:?#]*)(:\d+)?/.exec(url);
  if (!m) return undefined;
  const scheme = m[1].toLowerCase();
  const host = m[2].toLowerCase();
  return { scheme, host, local: scheme === 'vornw' && host === 'localhost' && !m[3] };
}

function originMatches(pattern: string, page: PageUrl): boolean {
  const sep = pattern.indexOf('://');
  const scheme = pattern.slice(0, sep).toLowerCase();
  const host = pattern.slice(sep + 3).split('/')[0].toLowerCase();
  if (page.scheme !== scheme || !page.host) return false;
  if (host.startsWith('*.')) return page.host.length > host.length - 1 && page.host.endsWith(host.slice(1));
  return page.host === host;
}

// The rows of the table that cover the window and page, as the host's
// permission check finds them.
function coveringRows(label: string, pageUrl: string): AccessRow[] {
  const page = parsePageUrl(pageUrl);
  return ACCESS.filter((row) => {
    const windowOk = row.windows.some((w) => (w.endsWith('*') ? label.startsWith(w.slice(0, -1)) : label === w));
    if (!windowOk || !page) return false;
    if (page.local) return row.origins.includes(LOCAL_ORIGIN);
    return row.origins.some((o) => o !== LOCAL_ORIGIN && originMatches(o, page));
  });
}

function rowGrants(row: AccessRow, name: string): boolean {
  if (name === EVENT_LISTEN) return row.listen;
  if (name === EVENT_UNLISTEN) return row.unlisten;
  return row.commands.includes(name) || row.windowOperations.includes(name);
}

const isKnown = (name: string) => name in COMMANDS || name in WINDOW_OPERATIONS || name === EVENT_LISTEN || name === EVENT_UNLISTEN;

const DEFAULT_DEVICE_ID = '5f0c2a9e7b3d4c18a6e1f02b9d47c3e8';

/** A `source_config_get` reply: the shell's answer without a source.cfg, with `fields` changed. */
export function sourceConfigReply(fields: Record<string, unknown> = {}): Record<string, unknown> {
  return {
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
    ...fields,
  };
}

// Replies of the few commands that every page start-up makes.
const DEFAULT_HANDLERS: Record<string, Handler> = {
  // Without a configured background the shell's resolve fails; tests give a result.
  login_background_resolve: () => {
    throw '登录背景配置缺少 backgroundUrl。';
  },
  device_id_get: (args) =>
    typeof args.candidate === 'string' && /^[0-9a-f]{32}$/.test(args.candidate) ? args.candidate : DEFAULT_DEVICE_ID,
  source_config_get: () => sourceConfigReply(),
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

/** Why the shell could not have written `reply` as the reply of `command`, or undefined. */
export function replyFault(command: string, reply: unknown): string | undefined {
  const spec = COMMANDS[command];
  if (!spec) throw new Error(`no such command: ${command}`);
  return writtenFault(spec.reply, fromJs(reply) ?? { t: 'null' }, 'reply');
}

/** Why the shell could not have sent `payload` with `event`, or undefined. */
export function payloadFault(event: string, payload: unknown): string | undefined {
  const spec = EVENT_PAYLOADS[event];
  if (!spec) return undefined;
  return writtenFault(spec.payload, fromJs(payload) ?? { t: 'null' }, 'payload');
}

// A model's handler whose every reply is checked against the command's reply
// record: a reply the shell could not write is a violation and rejects the call.
function writtenReply(name: string, handler: Handler, violations: string[]): Handler {
  return async (args, call) => {
    const reply = await handler(args, call);
    const fault = replyFault(name, reply);
    if (fault) {
      violations.push(`${name}: ${fault}`);
      throw new Error(`fake host: ${name} replied what the shell cannot write: ${fault}`);
    }
    return reply;
  };
}

// The records a test gives the models to start from, as the shell writes them.
function checkModelSeeds(options: FakeHostOptions): void {
  const check = (kind: string, value: unknown, what: string) => {
    const fault = writtenFault(kind, fromJs(value) ?? { t: 'null' }, what);
    if (fault) throw new Error(`fake host: ${fault}`);
  };
  const { catalog, delivery, runtime } = options.models ?? {};
  for (const [gameId, detail] of Object.entries(catalog?.details ?? {})) check('CatalogGameDetail', detail, `details[${gameId}]`);
  for (const [gameId, list] of Object.entries(catalog?.servers ?? {})) check('list<CatalogServer>', list, `servers[${gameId}]`);
  check('list<DeliveryTask>', delivery?.tasks ?? [], 'delivery.tasks');
  check('list<DeliveryTask>', options.legacy?.tasks ?? [], 'legacy.tasks');
  check('list<RuntimeProcessState>', [...(runtime?.script ?? []), ...(runtime?.afterLaunch ?? [])], 'runtime.script');
  if (runtime?.prepared) check('RuntimeProcessState', runtime.prepared, 'runtime.prepared');
  check('list<LegacyInstallCandidate>', (options.install?.candidates ?? []).map(writtenCandidate), 'install.candidates');
}

export function createFakeHost(options: FakeHostOptions = {}): FakeHost {
  const windowLabel = options.windowLabel ?? 'main';
  const rows = coveringRows(windowLabel, options.pageUrl ?? `${LOCAL_ORIGIN}/index.html`);
  const calls: FakeCall[] = [];
  const violations: string[] = [];
  const windows: Record<string, FakeWindowState> = { [windowLabel]: newWindow() };
  for (const label of options.otherWindows ?? []) windows[label] = newWindow();
  const handlers: Record<string, Handler> = {
    ...DEFAULT_HANDLERS,
    ...(options.install ? installModel(options.install) : {}),
    ...(options.legacy ? legacyModel(options.legacy) : {}),
  };
  // The models answer their commands unless the test gives a handler, a reply or a rejection.
  const modelEmit: ModelEmit = (event, payload) => {
    const fault = payloadFault(event, payload);
    if (fault) {
      violations.push(`${event}: ${fault}`);
      throw new Error(`fake host: the model sent ${event} with a payload the shell cannot write: ${fault}`);
    }
    return deliver(event, payload);
  };
  const models: FakeModels = {
    catalog: options.models?.catalog ? createCatalogModel(options.models.catalog, handlers) : undefined,
    delivery: options.models?.delivery ? createDeliveryModel(options.models.delivery, handlers, modelEmit) : undefined,
    runtime: options.models?.runtime ? createRuntimeModel(options.models.runtime, handlers, modelEmit) : undefined,
  };
  checkModelSeeds(options);
  // The fake host's own replies (its defaults and models) are what the shell
  // could write: each passes through its command's reply record. A test's own
  // handlers, replies and rejections are taken as given.
  for (const [name, handler] of Object.entries(handlers)) handlers[name] = writtenReply(name, handler, violations);
  Object.assign(handlers, options.handlers ?? {});
  for (const [name, reply] of Object.entries(options.replies ?? {})) handlers[name] = () => reply;
  for (const [name, text] of Object.entries(options.rejections ?? {})) {
    handlers[name] = () => {
      throw text;
    };
  }
  const sdkReplies = options.sdkReplies ?? {};
  const sdkRejections = options.sdkRejections ?? {};
  if (!handlers.legacy_sdk_call) {
    handlers.legacy_sdk_call = (args) => {
      const request = (args.requestData ?? {}) as { operation?: string };
      const operation = String(request.operation ?? '');
      if (operation in sdkRejections) throw sdkRejections[operation];
      if (operation in sdkReplies) return sdkReplies[operation];
      const fixture = DEFAULT_SDK_REPLIES[operation];
      if (!fixture) throw `不支持的 SDK 操作: ${operation}`;
      return fixtureReply(fixture);
    };
  }
  const holds = new Set(options.hold ?? []);
  const held = new Map<string, Array<() => void>>();
  const holdKey = (name: string, args: Record<string, unknown>): string | undefined => {
    if (holds.has(name)) return name;
    const operation = name === 'legacy_sdk_call' ? (args.requestData as { operation?: unknown } | undefined)?.operation : undefined;
    const key = `${name}:${String(operation)}`;
    return holds.has(key) ? key : undefined;
  };
  const listeners = new Map<string, Map<number, (e: HostEvent) => void>>();
  let nextListenerId = 1;
  let listenFailures: { count: number; text: string } = { count: 0, text: '' };
  let delivery: Promise<void> = Promise.resolve();

  // The host's permission check: undefined when the call may go on.
  function refusal(name: string): string | undefined {
    if (rows.some((row) => rowGrants(row, name))) return undefined;
    // A window and page that no row covers is refused everything, unknown
    // names included; a covered page meets the dispatcher for unknown names.
    if (rows.length === 0 || isKnown(name)) return notAllowed(name);
    return undefined;
  }

  // Takes the command's JSON arguments in their order, as the dispatcher
  // does: the first that cannot be taken is the refusal.
  function checkArgs(name: string, spec: CommandSpec, payload: JsonValue | 'bytes'): string | undefined {
    const known = new Set(spec.args.map((a) => a.key));
    // A command without JSON arguments takes any payload, raw bytes included.
    if (!spec.args.some((a) => a.from === 'json')) return undefined;
    if (payload !== 'bytes' && payload.t !== 'object') violations.push(`${name}: the arguments are not a JSON object`);
    if (payload !== 'bytes' && payload.t === 'object') {
      for (const key of payload.v.keys()) {
        if (!known.has(key) || spec.args.find((a) => a.key === key)?.from !== 'json') {
          violations.push(`${name}: unexpected argument key \`${key}\``);
        }
      }
    }
    for (const arg of spec.args) {
      if (arg.from !== 'json') continue;
      if (payload === 'bytes') return bytesError(arg.key, name);
      const value = payload.t === 'object' ? payload.v.get(arg.key) : undefined;
      if (value === undefined) {
        if (arg.optional) continue;
        return argError(arg.key, name, `command ${name} missing required key ${arg.key}`);
      }
      if (arg.optional && value.t === 'null') continue;
      const notes = { unknownKeys: [] as string[] };
      const error = readKind(arg.kind!, value, notes, arg.key);
      violations.push(...notes.unknownKeys.map((k) => `${name}: ${k} is a key the record does not know`));
      if (error) return argError(arg.key, name, error);
    }
    return undefined;
  }

  // The host's own checks of a window operation, in the order its dispatcher
  // takes them: each JSON argument with the record layer's readers (an absent
  // `label` means the calling window, but null or another kind is refused),
  // then the target window.
  function checkWindowOperation(name: string, spec: OperationSpec, payload: JsonValue | 'bytes', args: Record<string, unknown>): string | undefined {
    for (const key of Object.keys(args)) {
      if (!spec.args.some((a) => a.key === key)) violations.push(`${name}: unexpected argument key \`${key}\``);
    }
    for (const arg of spec.args) {
      if (payload === 'bytes') return bytesError(arg.key, name);
      const value = payload.t === 'object' ? payload.v.get(arg.key) : undefined;
      if (value === undefined) {
        if (arg.optional) continue;
        return argError(arg.key, name, `command ${name} missing required key ${arg.key}`);
      }
      const error = readKind(arg.kind!, value, { unknownKeys: [] }, arg.key);
      if (error) return argError(arg.key, name, error);
    }
    if (name === 'window|list') return undefined;
    const label = typeof args.label === 'string' ? args.label : windowLabel;
    if (!windows[label] || windows[label].closed) return windowNotFound(label);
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

  // The focus events of this page's own window, as the window system sends them.
  function setFocused(label: string, focused: boolean): void {
    const w = windows[label];
    if (w.focused === focused) return;
    w.focused = focused;
    if (label === windowLabel) void deliver(FOCUS_CHANGED, { focused, label });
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
        setFocused(label, false);
        break;
      case 'window|minimize':
        w.minimized = true;
        setFocused(label, false);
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
        for (const other of Object.keys(windows)) if (other !== label) setFocused(other, false);
        setFocused(label, true);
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

  // The page side of a call, as the host's bootstrap sends it: bytes for an
  // ArrayBuffer or typed array, else the JSON text of the arguments ("{}" for
  // none); arguments JSON cannot write reject with the writer's text.
  function send(rawArgs: unknown): { payload: JsonValue | 'bytes'; args: unknown } {
    if (rawArgs instanceof ArrayBuffer || ArrayBuffer.isView(rawArgs)) return { payload: 'bytes', args: {} };
    let text: string | undefined;
    try {
      text = JSON.stringify(rawArgs === undefined ? {} : rawArgs);
    } catch (error) {
      throw String(error);
    }
    if (text === undefined) text = '{}';
    return { payload: parseJson(text), args: JSON.parse(text) };
  }

  async function invoke(name: string, rawArgs?: unknown): Promise<unknown> {
    const faults: string[] = [];
    if (!(rawArgs instanceof ArrayBuffer || ArrayBuffer.isView(rawArgs))) jsonFaults(rawArgs, 'args', faults);
    const { payload, args } = send(rawArgs);
    violations.push(...faults.map((f) => `${name}: ${f}`));
    const denied = refusal(name);
    if (denied) throw denied;
    if (payload !== 'bytes' && holdsLoneSurrogate(args)) throw invalidPayload(name);
    const objectArgs = (payload !== 'bytes' && payload.t === 'object' ? args : {}) as Record<string, unknown>;
    const operation = WINDOW_OPERATIONS[name];
    if (operation) {
      const refused = checkWindowOperation(name, operation, payload, objectArgs);
      if (refused) throw refused;
    } else {
      const spec = COMMANDS[name];
      if (!spec) throw notFound(name);
      const refused = checkArgs(name, spec, payload);
      if (refused) throw refused;
    }
    const call: FakeCall = { name, args: objectArgs, windowLabel };
    calls.push(call);
    if (operation && !handlers[name]) return windowOperation(name, objectArgs);
    const handler = handlers[name];
    if (!handler) return null;
    const key = holdKey(name, objectArgs);
    if (key) await new Promise<void>((resolve) => held.set(key, [...(held.get(key) ?? []), resolve]));
    try {
      return throughJson(await handler(objectArgs, call));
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
      const denied = refusal(EVENT_LISTEN);
      if (denied) throw denied;
      if (!EVENT_NAME.test(event)) throw invalidEventName(event);
      if (!EVENTS.has(event)) throw unknownEvent(event);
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
      const denied = refusal(EVENT_UNLISTEN);
      if (denied) throw denied;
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
    models,
    handle(name, handler) {
      if (!(name in COMMANDS) && !(name in WINDOW_OPERATIONS)) throw new Error(`no such command: ${name}`);
      handlers[name] = handler;
    },
    emit(event: string, payload: unknown) {
      if (!EVENTS.has(event)) throw new Error(unknownEvent(event));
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
    hold(name) {
      holds.add(name);
    },
    release(name) {
      const waiting = held.get(name) ?? [];
      held.delete(name);
      holds.delete(name);
      for (const resolve of waiting) resolve();
      return waiting.length;
    },
  };
}
