// The dock's server box and the dialog "服务器选择".
import { useRef } from 'react';
import { useModalFocus } from '../shell/modal-focus';
import type { CatalogServer, CatalogServerSelection } from './records';
import { SERVER_GROUPS, SERVER_STATUS_LEGEND, listedServers, roleNameOn, serverGroup, serverStatus, type ServerGroup } from './servers';

const statusLabel = (id: string) => SERVER_STATUS_LEGEND.find((item) => item.id === id)?.label ?? '';

export function ServerBox(props: {
  gameId: string | null;
  loading: boolean;
  servers: CatalogServer[];
  selection: CatalogServerSelection | null;
  roles: unknown[] | undefined;
  onOpen: () => void;
}) {
  const listed = listedServers(props.servers);
  const dot = props.loading ? 'pending' : listed.length > 0 ? 'ok' : 'idle';
  const server = props.selection?.server;
  const text = server
    ? `${server.server_name} · ${roleNameOn(server, props.roles) ?? '--'}`
    : props.loading
      ? '加载大区…'
      : '选择大区';
  const disabled = !props.gameId || props.loading || listed.length === 0;
  return (
    <button type="button" className="launcher-dock-server" disabled={disabled} onClick={props.onOpen} aria-label={`${text} 更换大区`}>
      <span className={`launcher-dock-server-dot launcher-dock-server-dot--${dot}`} aria-hidden="true" />
      <span className="launcher-dock-server-text" title={text}>
        {text}
      </span>
      <span className="launcher-dock-server-change">更换大区</span>
    </button>
  );
}

export function ServerDialog(props: {
  servers: CatalogServer[];
  selection: CatalogServerSelection | null;
  roles: unknown[] | undefined;
  group: ServerGroup;
  onGroup: (group: ServerGroup) => void;
  onChoose: (server: CatalogServer) => void;
  onClose: () => void;
}) {
  const { onClose } = props;
  const surface = useRef<HTMLDivElement>(null);
  useModalFocus(surface, { onEscape: onClose });
  const listed = listedServers(props.servers);
  const withServers = SERVER_GROUPS.filter((group) => listed.some((server) => serverGroup(server) === group.id));
  const tabs = withServers.length > 0 ? withServers : SERVER_GROUPS;
  const shown = listed.filter((server) => serverGroup(server) === props.group);
  const chosenId = props.selection?.server.server_id;
  return (
    <div className="vw-modal-backdrop launcher-server-backdrop" onClick={(event) => event.target === event.currentTarget && onClose()}>
      <div ref={surface} tabIndex={-1} className="vw-modal launcher-server-dialog" role="dialog" aria-modal="true" aria-label="服务器选择">
        <header className="launcher-server-header">
          <h2>服务器选择</h2>
          <button type="button" className="launcher-server-close" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="launcher-server-tabs" role="tablist">
          {tabs.map((group) => (
            <button
              key={group.id}
              type="button"
              role="tab"
              aria-selected={group.id === props.group}
              className="launcher-server-tab"
              onClick={() => props.onGroup(group.id)}
            >
              {group.label}
            </button>
          ))}
        </div>
        <ul className="launcher-server-legend">
          {SERVER_STATUS_LEGEND.map((item) => (
            <li key={item.id} className={`launcher-server-status--${item.id}`}>
              {item.label}
            </li>
          ))}
        </ul>
        {shown.length === 0 ? (
          <p className="launcher-server-empty">当前分组暂无可用服务器</p>
        ) : (
          <div className="launcher-server-grid">
            {shown.map((server) => {
              const status = serverStatus(server);
              return (
                <button
                  key={server.server_id}
                  type="button"
                  className="launcher-server-item"
                  aria-pressed={server.server_id === chosenId}
                  onClick={() => props.onChoose(server)}
                >
                  <span className="launcher-server-name" title={server.server_name}>
                    {server.server_name}
                  </span>
                  <span className="launcher-server-role">{roleNameOn(server, props.roles) ?? '--'}</span>
                  <span className={`launcher-server-state launcher-server-status--${status}`}>{statusLabel(status)}</span>
                </button>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
