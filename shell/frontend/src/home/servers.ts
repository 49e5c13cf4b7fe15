// The dock's servers: groups, status, the role of the account on a server and
// the choice of the server a launch uses.
import type { CatalogServer, CatalogServerSelection } from './records';

export type ServerGroup = 'telecom' | 'netcom' | 'experience' | 'marlow';

export const SERVER_GROUPS: ReadonlyArray<{ id: ServerGroup; label: string }> = [
  { id: 'telecom', label: '电信' },
  { id: 'netcom', label: '网通' },
  { id: 'experience', label: '体验服' },
  { id: 'marlow', label: '马洛实验室' },
];

export const SERVER_STATUS_LEGEND = [
  { id: 'smooth', label: '流畅' },
  { id: 'hot', label: '热门' },
  { id: 'busy', label: '火爆' },
  { id: 'maintenance', label: '维护' },
] as const;

export function serverGroup(server: CatalogServer): ServerGroup {
  if (server.server_type === 3) return 'experience';
  if (server.server_type === 4) return 'marlow';
  if (server.region_code === 'netcom' || server.server_type === 2) return 'netcom';
  return 'telecom';
}

export const serverStatus = (server: CatalogServer) => (server.server_name.includes('维护') ? 'maintenance' : 'smooth');

/** The servers the dock lists: kinds 1 to 4. */
export const listedServers = (servers: CatalogServer[]) =>
  servers.filter((server) => typeof server.server_type === 'number' && server.server_type >= 1 && server.server_type <= 4);

interface RoleLike {
  server_guid?: string;
  server_id?: string;
  role_name?: string;
}

/** The name of the account's role on the server, matched by guid or id. */
export function roleNameOn(server: CatalogServer, roles: unknown[] | undefined): string | undefined {
  const guid = server.server_guid?.trim();
  const role = (roles ?? []).find((item) => {
    const r = item as RoleLike;
    return (guid && r.server_guid?.trim() === guid) || r.server_id === server.server_id;
  }) as RoleLike | undefined;
  return role?.role_name || undefined;
}

export interface ServerCatalogApi {
  listServers(request: { game_id: string }): Promise<CatalogServer[]>;
  selectServer(request: { game_id: string; server_id: string }): Promise<CatalogServerSelection>;
  getSelectedServer(gameId: string): unknown;
  clearServerCache(gameId?: string): void;
}

export interface ServerResolution {
  servers: CatalogServer[];
  selectedServer: CatalogServerSelection | null;
  autoSelected: boolean;
  selectionChanged: boolean;
}

const NO_DELAY = Number.MAX_SAFE_INTEGER;
const delayOf = (server: CatalogServer) => (typeof server.delay_ms === 'number' && server.delay_ms > 0 ? server.delay_ms : NO_DELAY);

function bestOf(servers: CatalogServer[]): CatalogServer | undefined {
  const recommended = servers.find((server) => server.recommended);
  if (recommended) return recommended;
  let best: CatalogServer | undefined;
  for (const server of servers) if (!best || delayOf(server) < delayOf(best)) best = server;
  return best;
}

/** The server chosen when the player has none: the stored one, else the best telecom, else the best of kinds 1 and 2. */
export function defaultServer(servers: CatalogServer[], stored: CatalogServerSelection | null): CatalogServer | undefined {
  const storedId = stored?.server?.server_id;
  const still = storedId === undefined ? undefined : servers.find((server) => server.server_id === storedId);
  if (still) return still;
  const regular = servers.filter((server) => server.server_type === 1 || server.server_type === 2);
  const telecom = regular.filter((server) => server.region_code !== 'netcom' && server.server_type !== 2);
  return bestOf(telecom) ?? bestOf(regular);
}

// A selection kept in the page's storage (or handed in), when it still has the shape of one.
function asSelection(value: unknown): CatalogServerSelection | null {
  const selection = value as CatalogServerSelection | null | undefined;
  return selection && typeof selection === 'object' && selection.server && typeof selection.server.server_id === 'string' ? selection : null;
}

const serverList = (reply: CatalogServer[] | null | undefined): CatalogServer[] => (Array.isArray(reply) ? reply : []);

export async function resolveServerSelection(
  catalog: ServerCatalogApi,
  gameId: string,
  options: { forceRefresh?: boolean; selectedServer?: CatalogServerSelection | null; autoPick?: boolean } = {},
): Promise<ServerResolution> {
  if (options.forceRefresh) catalog.clearServerCache(gameId);
  const servers = serverList(await catalog.listServers({ game_id: gameId }));
  const stored = asSelection(catalog.getSelectedServer(gameId));
  const candidate = asSelection(options.selectedServer) ?? stored;
  const listed = candidate ? servers.find((server) => server.server_id === candidate.server.server_id) : undefined;
  let selectedServer: CatalogServerSelection | null = candidate && listed ? { ...candidate, server: listed } : null;
  let autoSelected = false;
  if (!selectedServer && options.autoPick !== false) {
    const pick = defaultServer(servers, stored);
    if (pick) {
      selectedServer = await catalog.selectServer({ game_id: gameId, server_id: pick.server_id });
      autoSelected = true;
    }
  }
  const selectionChanged =
    candidate?.server.server_id !== selectedServer?.server.server_id || candidate?.game_id !== selectedServer?.game_id;
  return { servers, selectedServer, autoSelected, selectionChanged };
}
