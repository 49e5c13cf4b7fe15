// The catalog of the fake host: game details, server lists and the chosen
// server per game, with the replies the shell's catalog commands give.
import type { CatalogGameDetail, CatalogServer } from '@vornw/command-records';
import type { CommandHandlers } from './fake-host';

export interface CatalogModelOptions {
  /** `CatalogGameDetail` replies by game id; a game without one is refused. */
  details?: Record<string, CatalogGameDetail>;
  /** `CatalogServer` lists by game id (`[]` when absent). */
  servers?: Record<string, CatalogServer[]>;
}

export interface CatalogModel {
  /** The selections made, in order, as {game_id, server_id}. */
  readonly selections: Array<{ game_id: string; server_id: string }>;
  setDetail(gameId: string, detail: CatalogGameDetail): void;
  setServers(gameId: string, servers: CatalogServer[]): void;
}

type Request = { request?: { game_id?: string; server_id?: string } };

export function createCatalogModel(options: CatalogModelOptions, handlers: CommandHandlers): CatalogModel {
  const details = { ...(options.details ?? {}) };
  const servers = { ...(options.servers ?? {}) };
  const selections: CatalogModel['selections'] = [];
  handlers.catalog_games_detail = (args) => {
    const gameId = String((args as Request).request?.game_id ?? '');
    if (!(gameId in details)) throw `未找到游戏 ${gameId}`;
    return details[gameId];
  };
  handlers.catalog_servers_list = (args) => servers[String((args as Request).request?.game_id ?? '')] ?? [];
  handlers.catalog_servers_select = (args) => {
    const { game_id = '', server_id = '' } = (args as Request).request ?? {};
    const server = (servers[game_id] ?? []).find((item) => item.server_id === server_id);
    if (!server) throw `未找到大区 ${server_id}`;
    selections.push({ game_id, server_id });
    return { game_id, server, selected_at: new Date(Date.UTC(2026, 0, 1, 0, 0, selections.length)).toISOString() };
  };
  return {
    selections,
    setDetail: (gameId, detail) => void (details[gameId] = detail),
    setServers: (gameId, list) => void (servers[gameId] = list),
  };
}
