// The dock's server dialog: opened on the chosen server's group (else the
// first group with listed servers), and the choice of a server in it.
import { useCallback, useState } from 'react';
import type { NoticeTone } from '../app-shell-store/store';
import type { SharedApi } from '../platform/shared-api';
import type { CatalogServer, CatalogServerSelection } from './records';
import { listedServers, serverGroup, SERVER_GROUPS, type ServerGroup } from './servers';

export function useDockServerDialog(
  api: SharedApi,
  gameId: string,
  catalog: { servers: CatalogServer[]; selection: CatalogServerSelection | null; takeSelection: (next: CatalogServerSelection | null) => void },
  notify: (tone: NoticeTone, message: string) => void,
) {
  const { servers, selection, takeSelection } = catalog;
  const [open, setOpen] = useState(false);
  const [groupTab, setGroupTab] = useState<ServerGroup | null>(null);

  const openServerDialog = useCallback(() => {
    const group = selection ? serverGroup(selection.server) : SERVER_GROUPS.find((g) => listedServers(servers).some((s) => serverGroup(s) === g.id))?.id;
    setGroupTab(group ?? 'telecom');
    setOpen(true);
  }, [selection, servers]);

  const chooseServer = async (server: CatalogServer) => {
    try {
      const chosen = await api.catalog.selectServer({ game_id: gameId, server_id: server.server_id });
      takeSelection(chosen);
      setOpen(false);
    } catch {
      notify('warning', '区服选择失败，请稍后重试。');
    }
  };

  return { open, groupTab, setGroupTab, openServerDialog, chooseServer, closeServerDialog: () => setOpen(false) };
}
