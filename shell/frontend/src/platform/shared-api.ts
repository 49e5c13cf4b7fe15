// The shared API of the pages: operations behind the command bridge, the host
// relay into the page's event bus, the catalog cache and the server choice.
import { isDesktopHost } from '../host/core';
import { listen } from '../host/event';
import { writeFileLog } from '../diagnostics/file-log';
import { createLocalDiagnostics, installBrowserHooks } from '../diagnostics/local-store';
import { createCommandBridge, type CommandBridge, type OperationArguments, type OperationName, type OperationReply } from './command-bridge';
import { CatalogCache, InFlight, gamesFlightKey, type GamesQuery } from './catalog-cache';
import { EventBus } from './event-bus';
import { registerBeforeQuitHook } from './quit-hooks';
import { SERVED_GAME_ID } from './served-game';
import type {
  CatalogGameDetail,
  CatalogPage,
  CatalogServer,
  CatalogServerSelection,
  DeliveryTask,
  DeliveryTaskCreateRequest,
  DeliveryTaskStatus,
  LaunchGameRequest,
  LegacyClearAndRedownloadRequest,
  ListGamesRequest,
  ListTasksRequest,
  PrepareGameUpdateRequest,
  EventPayloads,
  TelemetryFlushRequest,
  TelemetryFlushResult,
  TelemetryInitRequest,
  TelemetryLoginRequest,
  TelemetrySetAccountPropertiesRequest,
  TelemetrySetSuperPropertiesRequest,
  TelemetryTrackRequest,
} from '@vornw/command-records';
import { createPageStorage, readJson, writeJson, type PageStorage } from './storage';
import { createAccountStore } from '../auth/account-store';
import { createSecretBox, type SecretBox } from '../auth/secret-box';
import { normalizePebbleTicket, sdkClient, type SignInResult } from '../auth/sdk-client';

export const SERVER_SELECTION_KEY = 'vornw-platform-next.catalog.server-selection.v1';
export const LEGACY_INSTALL_CONFIGURED_EVENT = 'vornw:legacy-install-configured';
export const HOST_MISSING_FOR_API = 'Browser Mock has been disabled: start the application in the desktop host.';
export const BRIDGE_REQUIRED = 'Shared API requires a real commandBridge. Browser Mock has been disabled.';

/** Host events relayed onto the page's bus under the same names. */
export const RELAYED_EVENTS = [
  'delivery:task_progress',
  'delivery:task_state_changed',
  'delivery:task_failed',
  'runtime:process_state_changed',
] as const;

const ACTIVE_STATUSES: DeliveryTaskStatus[] = ['queued', 'preparing', 'downloading', 'installing'];
const CANCELLED_ON_NEW_FOLDER: DeliveryTaskStatus[] = [...ACTIVE_STATUSES, 'paused'];
/** Time the workers get to stop after the quit pause. */
export const QUIT_PAUSE_SETTLE_MS = 1200;


type Json = Record<string, unknown>;

// The relay is registered once per page and publishes to the newest bus.
let relayBus: EventBus | null = null;
let relayStarted = false;

function startHostRelay(bus: EventBus) {
  relayBus = bus;
  if (relayStarted) return;
  relayStarted = true;
  for (const name of RELAYED_EVENTS) {
    listen(name, (payload) => relayBus?.publish(name, payload)).catch((error) => {
      console.warn(`[shared-api] could not listen to ${name}`, error);
    });
  }
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function field(source: Json, snake: string): unknown {
  if (source[snake] !== undefined) return source[snake];
  const camel = snake.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
  return source[camel];
}

function trimmedOrAbsent(value: unknown): string | undefined {
  const trimmed = typeof value === 'string' ? value.trim() : '';
  return trimmed ? trimmed : undefined;
}

export interface InstallCandidate {
  path: string;
  source: string;
  has_client_exe: boolean;
  has_launcher_exe: boolean;
  has_server_list_ini: boolean;
  signature_valid: boolean;
  signature_publisher_matched: boolean;
  available: boolean;
  signature_subject?: string;
  client_signature_date?: string;
}

export interface InstallScan {
  game_id: string;
  selected_install_path?: string;
  candidates: InstallCandidate[];
}

export interface InstallState {
  game_id: string;
  install_path?: string;
  available: boolean;
  persisted: boolean;
  /** The folders the shell's clearing for a redownload would delete now. */
  redownload_delete_folders?: string[];
}

export function normalizeCandidate(raw: unknown): InstallCandidate {
  const source = (raw && typeof raw === 'object' ? raw : {}) as Json;
  const flag = (key: string) => field(source, key) === true;
  const candidate: InstallCandidate = {
    path: text(field(source, 'path')) ?? '',
    source: text(field(source, 'source')) ?? '',
    has_client_exe: flag('has_client_exe'),
    has_launcher_exe: flag('has_launcher_exe'),
    has_server_list_ini: flag('has_server_list_ini'),
    signature_valid: flag('signature_valid'),
    signature_publisher_matched: flag('signature_publisher_matched'),
    available: flag('available'),
  };
  const subject = text(field(source, 'signature_subject'));
  const date = text(field(source, 'client_signature_date'));
  if (subject !== undefined) candidate.signature_subject = subject;
  if (date !== undefined) candidate.client_signature_date = date;
  return candidate;
}

export function normalizeScan(raw: unknown): InstallScan {
  const source = (raw && typeof raw === 'object' ? raw : {}) as Json;
  const scan: InstallScan = {
    game_id: text(source.game_id) ?? text(source.gameId) ?? SERVED_GAME_ID,
    candidates: Array.isArray(source.candidates) ? source.candidates.map(normalizeCandidate) : [],
  };
  const selected = trimmedOrAbsent(field(source, 'selected_install_path'));
  if (selected !== undefined) scan.selected_install_path = selected;
  return scan;
}

export function normalizeInstall(raw: unknown): InstallState {
  const source = (raw && typeof raw === 'object' ? raw : {}) as Json;
  const state: InstallState = {
    game_id: text(field(source, 'game_id')) ?? SERVED_GAME_ID,
    available: field(source, 'available') === true,
    persisted: field(source, 'persisted') === true,
  };
  const path = trimmedOrAbsent(field(source, 'install_path'));
  if (path !== undefined) state.install_path = path;
  const deletes = field(source, 'redownload_delete_folders');
  if (Array.isArray(deletes)) state.redownload_delete_folders = deletes.filter((folder): folder is string => typeof folder === 'string' && folder.trim() !== '');
  return state;
}

/** The tasks of a `delivery.task.list` reply (none for a missing one). */
export function tasksOf(reply: DeliveryTask[] | null | undefined): DeliveryTask[] {
  return Array.isArray(reply) ? reply : [];
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const BUS_SUBSCRIPTIONS = {
  subscribeSessionChanged: 'auth:session_changed',
  subscribeAccountListChanged: 'auth:account_list_changed',
  subscribeComplianceStateChanged: 'compliance:state_changed',
  subscribeGamesUpdated: 'catalog:games_updated',
  subscribeRolesUpdated: 'catalog:roles_updated',
  subscribeServerSelected: 'catalog:server_selected',
  subscribeDeliveryTaskProgress: 'delivery:task_progress',
  subscribeDeliveryTaskStateChanged: 'delivery:task_state_changed',
  subscribeDeliveryTaskFailed: 'delivery:task_failed',
  subscribeRuntimeProcessStateChanged: 'runtime:process_state_changed',
  subscribeGameUpdateStateChanged: 'game_update:state_changed',
  subscribeGameUpdateProgress: 'game_update:progress',
  subscribeDiagnosticsPackageReady: 'diagnostics:package_ready',
  subscribeTelemetryFlushed: 'telemetry:flushed',
  subscribeUpdateAvailable: 'platform:update_available',
  subscribeUpdateJobChanged: 'platform:update_job_changed',
} as const;

// What the page's bus carries under each name: the relayed host events as
// the shell declares them, the replies the API publishes; unknown otherwise.
interface BusPayloads extends Pick<EventPayloads, (typeof RELAYED_EVENTS)[number]> {
  'catalog:games_updated': CatalogPage;
  'catalog:server_selected': CatalogServerSelection;
  'telemetry:flushed': TelemetryFlushResult;
}
type BusPayload<N extends string> = N extends keyof BusPayloads ? BusPayloads[N] : unknown;
type Subscriptions = {
  [K in keyof typeof BUS_SUBSCRIPTIONS]: (listener: (payload: BusPayload<(typeof BUS_SUBSCRIPTIONS)[K]>) => void) => () => void;
};

function subscriptions(bus: EventBus): Subscriptions {
  return Object.fromEntries(
    Object.entries(BUS_SUBSCRIPTIONS).map(([member, name]) => [member, (listener: (payload: unknown) => void) => bus.subscribe(name, listener)]),
  ) as Subscriptions;
}

export interface SharedApiOptions {
  bridge?: CommandBridge;
  storage?: PageStorage;
  /** Waits `ms`; the quit pause's settle time goes through it. */
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  /** Seals the secrets of the account sessions. */
  secrets?: SecretBox;
}

type Payload = Record<string, unknown>;

export function createSharedApi(options: SharedApiOptions = {}) {
  if (!isDesktopHost()) throw new Error(HOST_MISSING_FOR_API);
  const bus = new EventBus();
  startHostRelay(bus);
  const bridge = options.bridge ?? createCommandBridge();
  if (!bridge || typeof bridge.invoke !== 'function') throw new Error(BRIDGE_REQUIRED);
  const storage = options.storage ?? createPageStorage();
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const now = options.now ?? Date.now;
  const diagnosticsStore = createLocalDiagnostics(storage);
  installBrowserHooks(diagnosticsStore);
  diagnosticsStore.recordTelemetry({ name: 'shared_api.initialized', category: 'platform', properties: { transport: 'client-direct' } });
  const cache = new CatalogCache<CatalogPage, CatalogGameDetail, CatalogServer[]>();
  const flights = new InFlight();
  // Each operation takes its command's arguments and resolves with its reply, as the shell declares them.
  const call = <O extends OperationName>(operation: O, ...argument: OperationArguments<O>): Promise<OperationReply<O>> =>
    bridge.invoke(operation, ...argument);

  // A cached answer, else the running read of the key, else a new read whose answer is kept.
  const sharedRead = <T>(key: string, cached: T | undefined, read: () => Promise<T>, keep: (answer: T) => void): Promise<T> => {
    if (cached !== undefined) return Promise.resolve(cached);
    return flights.run(key, async () => {
      const answer = await read();
      keep(answer);
      return answer;
    });
  };

  const accounts = createAccountStore({ storage, secrets: options.secrets ?? createSecretBox() });
  async function signedIn(result: SignInResult, persist: Promise<unknown>): Promise<SignInResult> {
    const list = await persist;
    bus.publish('auth:session_changed', result.session);
    bus.publish('auth:account_list_changed', list);
    return result;
  }
  const flag = (value: unknown) => value === true;
  const auth = {
    async loginPassword(request: Payload & { username: string; password: string }) {
      const result = await sdkClient.password(request);
      return signedIn(
        result,
        accounts.persistPasswordLogin(result, {
          username: request.username.trim(),
          password: request.password,
          remember_password: flag(request.remember_password),
          auto_login: flag(request.auto_login),
        }),
      );
    },
    async loginPhone(request: Payload & { phone: string }) {
      const result = await sdkClient.phone(request);
      return signedIn(result, accounts.persistPhoneLogin(result, { phone: request.phone, auto_login: flag(request.auto_login) }));
    },
    async loginPebble(request: Payload) {
      const result = await sdkClient.loginPebble(request);
      result.session.legacy_auth.ticket = normalizePebbleTicket(String(request.login_result ?? ''));
      return signedIn(result, accounts.persistThirdPartyLogin(result));
    },
    async thirdPartyExchange(request: Payload & { provider: string }) {
      const result = await sdkClient.thirdParty(request);
      return signedIn(result, accounts.persistThirdPartyLogin(result));
    },
    getThirdPartySnsLoginUrl: (request: { provider: string; device_code: string; inner_source: string }) => sdkClient.snsUrl(request),
    sendPhoneCode: (request: Payload & { phone: string }) => sdkClient.sms(request),
    restoreSession: () => accounts.restoreSession(),
    getRememberedPasswordDraft: () => accounts.getRememberedPasswordDraft(),
    getRememberedPhoneDraft: async () => accounts.getRememberedPhoneDraft(),
    listLocalAccounts: () => accounts.listAccounts(),
    async switchLocalAccount(accountId: string) {
      const record = await accounts.switchAccount(accountId);
      bus.publish('auth:session_changed', record.session);
      return record;
    },
    clearLocalAuth: async () => accounts.clearAll(),
    updateRealNameState: (state: Parameters<typeof accounts.updateRealNameState>[0]) => accounts.updateRealNameState(state),
  };

  const selections = () => readJson<Record<string, unknown>>(storage, SERVER_SELECTION_KEY) ?? {};

  const catalog = {
    listGames: (query: GamesQuery & ListGamesRequest) =>
      sharedRead(gamesFlightKey(query), cache.getGames(query), () => call('catalog.games.list', query), (list) => {
        cache.saveGames(query, list);
        bus.publish('catalog:games_updated', list);
      }),
    getGameDetail: ({ game_id }: { game_id: string }) =>
      sharedRead(`detail:${game_id}`, cache.getDetail(game_id), () => call('catalog.games.detail', { game_id }), (detail) =>
        cache.saveDetail(game_id, detail),
      ),
    listServers: ({ game_id }: { game_id: string }) =>
      sharedRead(`servers:${game_id}`, cache.getServers(game_id), () => call('catalog.servers.list', { game_id }), (servers) =>
        cache.saveServers(game_id, servers, now()),
      ),
    async selectServer(request: { game_id: string; server_id: string }) {
      const selection = await call('catalog.servers.select', request);
      const gameId = text(selection?.game_id) ?? request.game_id;
      writeJson(storage, SERVER_SELECTION_KEY, { ...selections(), [gameId]: selection });
      bus.publish('catalog:server_selected', selection);
      return selection;
    },
    getSelectedServer(gameId: string) {
      return selections()[gameId];
    },
    listRoles: (request: { game_id: string; account_id: string }) => sdkClient.roles(request),
    getServersSavedAt: (gameId: string) => cache.getServersSavedAt(gameId),
    getLatestGamesList: () => cache.getLatestGamesList(),
    clearCatalogCache: () => cache.clear(),
    clearServerCache: (gameId?: string) => cache.clearServers(gameId),
    async scanLegacyInstall(gameId: string, { deepScan = false }: { deepScan?: boolean } = {}) {
      return normalizeScan(await call('legacy.install.scan', { game_id: gameId, deep_scan: deepScan }));
    },
    async getLegacyInstall() {
      return normalizeInstall(await call('legacy.install.get'));
    },
    async resolveLegacyInstallPath(gameId: string): Promise<string | undefined> {
      try {
        // A folder that is neither recorded nor a usable client is only where a
        // download would go: not the client's folder.
        const state = await catalog.getLegacyInstall();
        if (state.install_path && (state.persisted || state.available)) return state.install_path;
      } catch {
        // A scan may still find the folder.
      }
      const scan = await catalog.scanLegacyInstall(gameId, { deepScan: false });
      return scan.selected_install_path ?? scan.candidates.find((candidate) => candidate.available)?.path;
    },
    async setLegacyInstall(request: { game_id: string; install_path: string }) {
      const reply = await call('legacy.install.set', request);
      try {
        const tasks = tasksOf(await call('delivery.task.list', { game_id: request.game_id }));
        const stale = tasks.filter((task) => task.task_type === 'download' && CANCELLED_ON_NEW_FOLDER.includes(task.status));
        await Promise.allSettled(stale.map((task) => call('delivery.task.cancel', { task_id: task.task_id })));
      } catch {
        // The old tasks fail on their own once the folder changed.
      }
      cache.clear();
      window.dispatchEvent(
        new CustomEvent(LEGACY_INSTALL_CONFIGURED_EVENT, { detail: { game_id: request.game_id, install_path: request.install_path } }),
      );
      return reply;
    },
    clearAndRedownload: (request: LegacyClearAndRedownloadRequest = {}) => call('legacy.clear_and_redownload', request),
    pickLegacyInstallDirectory: () => call('legacy.pick_install_directory'),
    /** Starts the older client, or its restore when it is missing. */
    openOrRestoreLegacyLauncher: () => call('legacy.launcher.open_or_restore'),
  };

  const delivery = {
    createTask: (request: DeliveryTaskCreateRequest) => call('delivery.task.create', request),
    listTasks: (filter: ListTasksRequest = {}) => call('delivery.task.list', filter),
    pauseTask: (task_id: string) => call('delivery.task.pause', { task_id }),
    resumeTask: (task_id: string) => call('delivery.task.resume', { task_id }),
    cancelTask: (task_id: string) => call('delivery.task.cancel', { task_id }),
    retryTask: (task_id: string) => call('delivery.task.retry', { task_id }),
  };

  /** Pauses running downloads before the program quits; never fails. */
  async function pauseDownloadsBeforeQuit(): Promise<void> {
    try {
      const tasks = tasksOf(await delivery.listTasks({ statuses: ACTIVE_STATUSES })).filter((task) =>
        ACTIVE_STATUSES.includes(task.status),
      );
      if (tasks.length === 0) return;
      void writeFileLog('info', 'delivery.lifecycle', '退出客户端前暂停进行中的下载任务。', {
        task_ids: tasks.map((task) => task.task_id),
        statuses: tasks.map((task) => task.status),
      });
      const results = await Promise.allSettled(tasks.map((task) => delivery.pauseTask(task.task_id)));
      const errors = results.flatMap((result) => (result.status === 'rejected' ? [errorText(result.reason)] : []));
      if (errors.length > 0) {
        void writeFileLog('warning', 'delivery.lifecycle', '部分下载任务退出前暂停失败。', { failed_count: errors.length, errors });
      }
      await sleep(QUIT_PAUSE_SETTLE_MS);
    } catch (error) {
      void writeFileLog('warning', 'delivery.lifecycle', '退出客户端前暂停下载任务失败。', { error: errorText(error) });
    }
  }

  const api = {
    events: bus,
    commandBridge: bridge,
    auth,
    catalog,
    delivery,
    runtime: {
      launchGame: (request: LaunchGameRequest) => call('runtime.launch', request),
      prepareUpdate: (request: PrepareGameUpdateRequest) => call('runtime.prepare_update', request),
      getProcessState: (request: { game_id: string }) => call('runtime.process.get', request),
    },
    platform: {
      getLocalLegacyInstallScanState: () => call('platform.local.legacy_scan_state'),
      markLocalLegacyInstallScanDone: () => call('platform.local.mark_legacy_scan_done'),
      getBasicSettings: () => call('platform.settings.basic.get'),
      saveBasicSettings: (request: unknown) => call('platform.settings.basic.save', request),
    },
    compliance: {
      getState: () => call('compliance.state.get'),
      getSchema: (request: unknown) => call('compliance.schema.get', request),
      submit: (request: unknown) => call('compliance.submit', request),
    },
    telemetry: {
      init: (request: TelemetryInitRequest) => call('telemetry.init', request),
      login: (request: TelemetryLoginRequest) => call('telemetry.login', request),
      track(request: TelemetryTrackRequest & { category?: string; properties?: Record<string, unknown> }) {
        diagnosticsStore.recordTelemetry({
          name: request.event,
          category: request.category ?? 'telemetry',
          properties: { result: request.result, ...request.properties },
        });
        return call('telemetry.track', request);
      },
      setAccountProperties: (request: TelemetrySetAccountPropertiesRequest) => call('telemetry.account_properties.set', request),
      setSuperProperties: (request: TelemetrySetSuperPropertiesRequest) => call('telemetry.super_properties.set', request),
      async flush(request?: TelemetryFlushRequest) {
        const reply = await call('telemetry.flush', request);
        bus.publish('telemetry:flushed', reply);
        return reply;
      },
    },
    diagnostics: {
      listLogs: diagnosticsStore.listLogs,
      listTelemetryEvents: diagnosticsStore.listTelemetryEvents,
      listCrashRecords: diagnosticsStore.listCrashRecords,
      listPackages: diagnosticsStore.listPackages,
      getExportPreview: diagnosticsStore.getExportPreview,
      simulateCrashCapture: diagnosticsStore.simulateCrashCapture,
      exportPackage: (request?: unknown) => call('diagnostics.export', request),
    },
    bridge: subscriptions(bus),
    operations: { listEntries: (request?: unknown) => call('operations.entries.list', request) },
    pauseDownloadsBeforeQuit,
    /** Registers the quit pause for as long as the caller keeps the API. */
    registerQuitPause: () => registerBeforeQuitHook(pauseDownloadsBeforeQuit),
  };
  return api;
}

export type SharedApi = ReturnType<typeof createSharedApi>;
