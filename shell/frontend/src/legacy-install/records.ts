// The shapes of the shell's records that the install flows read.

export interface ErrorDetail {
  code: number;
  name: string;
  message: string;
  retryable: boolean;
  details?: unknown;
}

/** A delivery task as the shell reports it. */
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

/** A game client's runtime state as the shell reports it. */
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
