// The shapes of the shell's reply records that the pages read.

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
  worker_segments?: number;
  resumable?: boolean;
  throttle_bytes_per_sec?: number;
  pipeline_stage?: string;
  verify_state?: string;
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
  runtime_channel?: string;
  pid?: number;
  started_at?: string;
  last_heartbeat_at?: string;
  update_progress_rate?: number;
  update_position?: number;
  update_total?: number;
  update_phase?: string;
  update_message?: string;
  update_remaining_seconds?: number;
  update_speed_bytes_per_sec?: number;
  tandem_state?: number;
  tandem_ready?: boolean;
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
