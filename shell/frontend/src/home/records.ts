// The shapes of the shell's records that the home view and the dock read.

export interface ErrorDetail {
  code: number;
  name: string;
  message: string;
  retryable: boolean;
  details?: unknown;
}

export interface DeliveryTask {
  task_id: string;
  game_id: string;
  task_type: string;
  status: string;
  progress_rate: number;
  downloaded_bytes?: number;
  total_bytes?: number;
  speed_bytes_per_sec?: number;
  pipeline_stage?: string;
  verified_file_count?: number;
  total_file_count?: number;
  install_path?: string;
  target_version?: string;
  package_kind?: string;
  retry_count: number;
  error?: ErrorDetail;
}

export interface RuntimeProcessState {
  game_id: string;
  status: string;
  server_id?: string;
  launch_mode?: string;
  pid?: number;
  last_heartbeat_at?: string;
  update_progress_rate?: number;
  update_position?: number;
  update_total?: number;
  update_phase?: string;
  update_message?: string;
  update_remaining_seconds?: number;
  update_speed_bytes_per_sec?: number;
  tandem_state?: number;
  tandem_progress_rate?: number;
  tandem_progress_position?: number;
  tandem_progress_total?: number;
  tandem_remaining_seconds?: number;
  tandem_speed_bytes_per_sec?: number;
  tandem_message?: string;
  exit_code?: number;
  error?: ErrorDetail;
}

export interface LaunchGameResult {
  accepted: boolean;
  process: RuntimeProcessState;
}

export interface CatalogGameSummary {
  game_id: string;
  name: string;
  subtitle?: string;
  install_state: string;
  manifest_version?: string;
  latest_version?: string;
  recommended: boolean;
}

export interface CatalogGameDetail {
  game: CatalogGameSummary;
  description?: string;
  download_state?: DeliveryTask;
  version_state?: { needs_update: boolean; comparison: string; manifest_version?: string; installed_version?: string };
  server_policy?: { selection_required: boolean; allow_last_server_auto_pick: boolean; default_server_id?: string };
  launch_policy?: { launch_mode?: string; runtime_channel?: string };
}

export interface CatalogServer {
  server_id: string;
  server_name: string;
  region_code?: string;
  server_type?: number;
  exec_ext?: string;
  server_index?: number;
  server_guid?: string;
  host?: string;
  port?: string;
  ping_host?: string;
  delay_ms?: number;
  recommended: boolean;
}

export interface CatalogServerSelection {
  game_id: string;
  server: CatalogServer;
  selected_at: string;
}

export const SERVED_GAME = '82';

/** The detail of game "82" while none has been loaded for it. */
export const BUILT_IN_DETAIL: Readonly<CatalogGameDetail> = Object.freeze({
  game: {
    game_id: SERVED_GAME,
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
