// The dock's catalog reads: the game's detail, its servers and the chosen
// server, which server choices made anywhere replace.
import { useCallback, useEffect, useState } from 'react';
import { SERVED_GAME_ID } from '../platform/served-game';
import type { SharedApi } from '../platform/shared-api';
import { BUILT_IN_DETAIL, type CatalogGameDetail, type CatalogServer, type CatalogServerSelection } from './records';
import { resolveServerSelection } from './servers';
import type { Alive } from './dock-support';

export function useDockCatalog(api: SharedApi, gameId: string, alive: Alive) {
  const [loadedDetail, setLoadedDetail] = useState<CatalogGameDetail | null>(null);
  const [detailLoading, setDetailLoading] = useState(false);
  const [servers, setServers] = useState<CatalogServer[]>([]);
  const [serversLoading, setServersLoading] = useState(false);
  const [selection, setSelection] = useState<CatalogServerSelection | null>(null);

  const detail: CatalogGameDetail | null = loadedDetail ?? (gameId === SERVED_GAME_ID && !detailLoading ? BUILT_IN_DETAIL : null);

  const loadDetail = useCallback(
    async (clearCache: boolean) => {
      if (clearCache) api.catalog.clearCatalogCache();
      setDetailLoading(true);
      try {
        const answer = await api.catalog.getGameDetail({ game_id: gameId });
        if (alive.current) setLoadedDetail(answer);
      } catch (error) {
        console.warn('[vornw-catalog] dock detail sync failed', error);
        if (alive.current) setLoadedDetail(null);
      } finally {
        if (alive.current) setDetailLoading(false);
      }
    },
    [api, gameId, alive],
  );

  const takeSelection = useCallback((next: CatalogServerSelection | null) => {
    setSelection((previous) =>
      previous && next && previous.game_id === next.game_id && previous.server.server_id === next.server.server_id ? previous : next,
    );
  }, []);

  const loadServers = useCallback(
    async (forceRefresh: boolean) => {
      setServersLoading(true);
      try {
        const resolved = await resolveServerSelection(api.catalog, gameId, { forceRefresh, autoPick: false });
        if (!alive.current) return;
        setServers(resolved.servers);
        takeSelection(resolved.selectedServer);
      } catch (error) {
        console.warn('[vornw-catalog] dock server sync failed', error);
        if (alive.current) setServers([]);
      } finally {
        if (alive.current) setServersLoading(false);
      }
    },
    [api, gameId, alive, takeSelection],
  );

  // Server choices made anywhere replace the dock's.
  useEffect(
    () =>
      api.bridge.subscribeServerSelected((chosen) => {
        if (chosen?.game_id === gameId && chosen.server) takeSelection(chosen);
      }),
    [api, gameId, takeSelection],
  );

  return { detail, detailLoading, loadDetail, servers, setServers, serversLoading, loadServers, selection, takeSelection };
}
