// The launch request of the dock: a fresh server choice, the legacy client's
// command-line context and where the launch was started.
import type { ActiveSession } from '../app-shell-store/store';
import { partnerLaunchPort, type Session } from '../auth/sdk-client';
import { SERVED_GAME_ID } from '../platform/served-game';
import { getSourceConfig } from '../source-config';
import type { CatalogGameDetail, CatalogServer, CatalogServerSelection } from './records';
import { resolveServerSelection, type ServerCatalogApi, type ServerResolution } from './servers';

export const SERVERS_FRESH_MS = 60_000;
export const SERVER_LIST_CHANGED = '大区列表已更新，请重新选择大区再运行游戏。';
const PARTNER_SOURCE = 'Pebble';

export interface LaunchGameRequest {
  game_id: string;
  server_id?: string;
  account_id: string;
  launch_mode?: string;
  legacy: Record<string, string | number>;
  track_context: Record<string, string>;
}

/** The trailing number of a server id, less one: the server's place in the list. */
export function serverIndexOf(server: Pick<CatalogServer, 'server_id' | 'server_index'>): number | undefined {
  const index = server.server_index ?? (/(\d+)$/.exec(server.server_id) ? Number(/(\d+)$/.exec(server.server_id)![1]) - 1 : undefined);
  return typeof index === 'number' && Number.isFinite(index) && index >= 0 ? index : undefined;
}

/** The login ticket handed to the client, by the session's login type. */
export function launchToken(session: Session | undefined, loginType: string | undefined, serverChosen: boolean): string | undefined {
  const legacy = session?.legacy_auth;
  const ticket = legacy?.ticket?.trim();
  if (!ticket) return undefined;
  if (loginType === 'qq' || loginType === 'wechat') return legacy?.rcode ? `${legacy.rcode}|${ticket}` : ticket;
  if (loginType === 'pebble') return ticket;
  const userName = legacy?.username || session?.account?.username;
  const device = legacy?.device_code;
  return serverChosen && userName && device ? `${device}|${ticket}` : ticket;
}

/** Object fields without the absent ones, so the request carries only what is known. */
function present<T extends Record<string, unknown>>(fields: T): Record<string, Exclude<T[keyof T], undefined>> {
  return Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined)) as Record<string, Exclude<T[keyof T], undefined>>;
}

export interface LaunchPreparation {
  catalog: ServerCatalogApi & { getServersSavedAt(gameId: string): number | undefined };
  gameId: string;
  detail: CatalogGameDetail | null;
  session: ActiveSession;
  selectedServer: CatalogServerSelection | null;
  entryFrom: string;
  scene: string;
  now?: () => number;
}

export async function prepareLaunchRequest(options: LaunchPreparation): Promise<ServerResolution & { request: LaunchGameRequest }> {
  const { catalog, gameId, detail, session } = options;
  const config = await getSourceConfig();
  const selectionRequired = detail?.server_policy?.selection_required === true;
  const savedAt = catalog.getServersSavedAt(gameId);
  const fresh = typeof savedAt === 'number' && (options.now ?? Date.now)() - savedAt < SERVERS_FRESH_MS;
  const resolution = await resolveServerSelection(catalog, gameId, {
    forceRefresh: !fresh,
    selectedServer: options.selectedServer,
    autoPick: detail?.server_policy?.allow_last_server_auto_pick !== false || selectionRequired,
  });
  const server = resolution.selectedServer?.server;
  if (selectionRequired && !server) throw new Error(SERVER_LIST_CHANGED);
  const sourceType = config.source_type;
  const partner = sourceType === PARTNER_SOURCE;
  const guid = server ? server.server_guid?.trim() || server.server_id : undefined;
  const raw = session.rawSession as Session | undefined;
  const legacy = present({
    server_index: server ? serverIndexOf(server) : undefined,
    server_guid: guid,
    server_name: server?.server_name,
    server_type: server?.server_type,
    exec_ext: server?.exec_ext,
    host: sourceType === 'VornLogin' ? 'VornLogin' : partner ? config.login_type : '30',
    port: partner ? (partnerLaunchPort() ?? '0') : '0',
    param_format: config.param_format,
    token: launchToken(raw, session.loginType, server !== undefined),
    netbar: config.netbar,
    source_type: sourceType,
  });
  const request: LaunchGameRequest = {
    game_id: gameId,
    ...present({ server_id: server?.server_id }),
    account_id: session.accountId,
    ...present({ launch_mode: detail?.launch_policy?.launch_mode }),
    legacy,
    track_context: present({
      entry_from: options.entryFrom,
      scene: options.scene,
      stage_game_id: `${gameId}001`,
      game_name: gameId === SERVED_GAME_ID ? 'Ardenthero' : detail?.game.name,
      server_id: guid,
      server_name: server?.server_name,
    }),
  };
  return { ...resolution, request };
}
