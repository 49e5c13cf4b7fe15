// The shell's install-folder commands as a model with state: the recorded
// folder, the scans, the folder chooser, the clearing for a redownload and
// the first-open scan flag. Every request stays in the fake host's calls.
import type { CommandHandlers, Handler } from './fake-host';

export interface InstallModelOptions {
  /** The recorded folder; none unless given. */
  recorded?: { install_path?: string; available?: boolean; persisted?: boolean };
  /** The candidates every scan finds; the signature facts not given are the shell's "not known" (null, false). */
  candidates?: Array<Record<string, unknown>>;
  /** Whether this start is the first open (true unless given). */
  firstOpen?: boolean;
  /** The chooser's answers, one per call; an empty text is a closed chooser. */
  chooser?: string[];
  /** Rejection texts by command name, as the shell's failures. */
  failures?: Record<string, string>;
  /** The folders the shell reports that a clearing would delete (none unless given). */
  deletes?: string[];
}

const GAME_ID = '82';

/** A scan's candidate as the shell writes it: `candidate` over the facts a scan may not know. */
export function writtenCandidate(candidate: Record<string, unknown>): Record<string, unknown> {
  return {
    signature_status: null,
    signature_error: null,
    signature_cache_hit: false,
    signature_subject: null,
    client_signature_date: null,
    ...candidate,
  };
}

export function installModel(options: InstallModelOptions): CommandHandlers {
  let recorded = { install_path: '', available: false, persisted: false, ...options.recorded };
  if (options.recorded?.install_path && options.recorded.available === undefined) recorded.available = true;
  if (options.recorded?.install_path && options.recorded.persisted === undefined) recorded.persisted = true;
  let firstOpen = options.firstOpen ?? true;
  const chooser = [...(options.chooser ?? [])];
  const candidates = (options.candidates ?? []).map(writtenCandidate);
  const failing = (name: string, handler: Handler): Handler => (args, call) => {
    const failure = options.failures?.[name];
    if (failure !== undefined) throw failure;
    return handler(args, call);
  };
  const handlers: Record<string, Handler> = {
    platform_local_legacy_scan_state: () => ({ should_run_initial_scan: firstOpen }),
    platform_local_mark_legacy_scan_done: () => {
      firstOpen = false;
      return null;
    },
    legacy_install_scan: () => ({
      game_id: GAME_ID,
      selected_install_path: candidates.find((candidate) => candidate.available)?.path ?? null,
      candidates,
    }),
    legacy_install_get: () => ({
      game_id: GAME_ID,
      install_path: recorded.install_path || null,
      available: recorded.available,
      persisted: recorded.persisted,
      redownload_delete_folders: recorded.persisted ? [...(options.deletes ?? [])] : [],
    }),
    legacy_install_set: (args) => {
      const request = args.request as { install_path: string };
      recorded = { install_path: request.install_path, available: true, persisted: true };
      return { game_id: GAME_ID, install_path: request.install_path, applied: true };
    },
    legacy_pick_install_directory: () => {
      const answer = chooser.shift() ?? '';
      return { selected_path: answer || null };
    },
    legacy_clear_and_redownload: (args) => {
      const request = (args.request ?? {}) as { install_path?: string };
      const previous = recorded.install_path || null;
      recorded = { install_path: request.install_path ?? '', available: false, persisted: Boolean(request.install_path) };
      return { cleared: true, install_path: request.install_path ?? previous, deleted_folder: previous };
    },
  };
  return Object.fromEntries(Object.entries(handlers).map(([name, handler]) => [name, failing(name, handler)]));
}

/** A usable install candidate as the shell's scan reports it, with `changes` on top. */
export function usableCandidate(path: string, changes: Record<string, unknown> = {}) {
  return {
    path,
    source: '默认安装目录',
    has_client_exe: true,
    has_launcher_exe: true,
    has_server_list_ini: true,
    signature_valid: true,
    signature_publisher_matched: true,
    available: true,
    ...changes,
  };
}
