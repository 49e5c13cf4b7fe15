// The served game's built-in detail; the record shapes are the pages' common ones.
import type { CatalogGameDetail } from '../platform/records';
import { SERVED_GAME_ID } from '../platform/served-game';

export type { ErrorDetail, DeliveryTask, DeliveryTaskCreateRequest, RuntimeProcessState, LaunchGameResult, CatalogGameSummary, CatalogGameDetail, CatalogServer, CatalogServerSelection } from '../platform/records';

/** The served game's detail while none has been loaded for it. */
export const BUILT_IN_DETAIL: Readonly<CatalogGameDetail> = Object.freeze({
  game: {
    game_id: SERVED_GAME_ID,
    name: 'Ardent 英雄',
    subtitle: '本地旧版客户端',
    install_state: 'installed',
    manifest_version: 'legacy-local',
    latest_version: 'legacy-local',
    recommended: true,
  },
  description: 'Ardent 英雄本地客户端真实启动链路。',
  server_policy: { selection_required: true, allow_last_server_auto_pick: true },
  launch_policy: { launch_mode: 'legacy-client', runtime_channel: 'legacy-shell' },
});
