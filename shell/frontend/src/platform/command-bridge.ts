// The command bridge: the dotted operation names of the pages, each mapped to
// a command of the shell with its argument shape. Names the shell does not
// implement, and game-bound operations for another game, never reach it.
import { invoke, type ArgumentsOf, type CommandName, type ReplyOf } from '../host/core';
import { writeFileLog } from '../diagnostics/file-log';
import { SERVED_GAME_ID } from './served-game';

type ArgumentShape = 'request' | 'request-or-empty' | 'none' | 'deep-scan';

interface OperationRoute {
  command: CommandName;
  shape: ArgumentShape;
  gameBound: boolean;
}

const route = <C extends CommandName, S extends ArgumentShape = 'request'>(command: C, shape?: S, gameBound = false) => ({
  command,
  shape: (shape ?? 'request') as S,
  gameBound,
});

export const OPERATIONS = {
  'catalog.games.list': route('catalog_games_list'),
  'catalog.games.detail': route('catalog_games_detail', 'request', true),
  'catalog.servers.list': route('catalog_servers_list', 'request', true),
  'catalog.servers.select': route('catalog_servers_select', 'request', true),
  'legacy.install.scan': route('legacy_install_scan', 'deep-scan', true),
  'legacy.install.get': route('legacy_install_get', 'none'),
  'legacy.install.set': route('legacy_install_set', 'request', true),
  'legacy.clear_and_redownload': route('legacy_clear_and_redownload', 'request-or-empty'),
  'legacy.pick_install_directory': route('legacy_pick_install_directory', 'none'),
  'legacy.launcher.open_or_restore': route('legacy_launcher_open_or_restore', 'none'),
  'platform.local.legacy_scan_state': route('platform_local_legacy_scan_state', 'none'),
  'platform.local.mark_legacy_scan_done': route('platform_local_mark_legacy_scan_done', 'none'),
  'delivery.task.create': route('delivery_task_create'),
  'delivery.task.list': route('delivery_task_list', 'request-or-empty'),
  'delivery.task.pause': route('delivery_task_pause'),
  'delivery.task.resume': route('delivery_task_resume'),
  'delivery.task.cancel': route('delivery_task_cancel'),
  'delivery.task.retry': route('delivery_task_retry'),
  'runtime.launch': route('runtime_launch_game', 'request', true),
  'runtime.prepare_update': route('runtime_prepare_update', 'request', true),
  'runtime.process.get': route('runtime_process_get', 'request', true),
  'diagnostics.write_log': route('diagnostics_write_log'),
  'diagnostics.log_file_info': route('diagnostics_log_file_info', 'none'),
  'telemetry.init': route('telemetry_init'),
  'telemetry.login': route('telemetry_login'),
  'telemetry.track': route('telemetry_track'),
  'telemetry.account_properties.set': route('telemetry_set_account_properties'),
  'telemetry.super_properties.set': route('telemetry_set_super_properties'),
  'telemetry.flush': route('telemetry_flush'),
} as const satisfies Record<string, OperationRoute>;

/** Names the pages know but the shell does not implement. */
export const REFUSED_OPERATIONS = [
  'auth.login.password',
  'auth.login.phone',
  'auth.login.third_party_exchange',
  'auth.session.get',
  'auth.logout',
  'auth.accounts.list',
  'auth.accounts.switch',
  'operations.entries.list',
  'messages.list',
  'messages.mark_read',
  'platform.settings.basic.get',
  'platform.settings.basic.save',
  'platform.settings.game.get',
  'platform.settings.game.save',
  'platform.settings.assist.get',
  'platform.settings.assist.save',
  'diagnostics.export',
  'compliance.state.get',
  'compliance.schema.get',
  'compliance.submit',
  'game_update.check',
  'game_update.cancel',
] as const;

export type ShellOperation = keyof typeof OPERATIONS;
export type RefusedOperation = (typeof REFUSED_OPERATIONS)[number];
export type OperationName = ShellOperation | RefusedOperation;

/** The shell command behind an operation. */
export type CommandOf<O extends ShellOperation> = (typeof OPERATIONS)[O]['command'];
// The `request` of a command's arguments, as the shell reads it.
type RequestOf<C extends CommandName> = ArgumentsOf<C> extends { request: infer R }
  ? R
  : ArgumentsOf<C> extends { request?: infer R }
    ? R | undefined
    : never;
/** What an operation takes: its command's `request`, nothing, or the scan's game and depth. */
export type OperationArguments<O extends OperationName> = O extends ShellOperation
  ? (typeof OPERATIONS)[O]['shape'] extends 'none'
    ? []
    : (typeof OPERATIONS)[O]['shape'] extends 'deep-scan'
      ? [argument: { game_id: string; deep_scan?: boolean }]
      : (typeof OPERATIONS)[O]['shape'] extends 'request-or-empty'
        ? [argument?: RequestOf<CommandOf<O>>]
        : [argument: RequestOf<CommandOf<O>>]
  : [argument?: unknown];
/** What an operation resolves with: its command's reply; a refused one always rejects. */
export type OperationReply<O extends OperationName> = O extends ShellOperation ? ReplyOf<CommandOf<O>> : never;

export interface CommandBridge {
  invoke<O extends OperationName>(operation: O, ...argument: OperationArguments<O>): Promise<OperationReply<O>>;
}

function routeOf(operation: string, argument: unknown): OperationRoute | null {
  if (!Object.hasOwn(OPERATIONS, operation)) return null;
  const found: OperationRoute = OPERATIONS[operation as ShellOperation];
  if (found.gameBound) {
    const gameId = argument !== null && typeof argument === 'object' ? (argument as { game_id?: unknown }).game_id : undefined;
    if (gameId !== SERVED_GAME_ID) return null;
  }
  return found;
}

function commandArguments(shape: ArgumentShape, argument: unknown): Record<string, unknown> | undefined {
  switch (shape) {
    case 'none':
      return undefined;
    case 'request':
      return { request: argument };
    case 'request-or-empty':
      return { request: argument ?? {} };
    case 'deep-scan':
      return { deepScan: (argument as { deep_scan?: unknown }).deep_scan === true };
  }
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

/** The error of a refused operation. */
export function refusalError(operation: string): Error {
  return new Error(`操作 ${operation} 未接入桌面宿主，且没有 Mock 回退。`);
}

export function createCommandBridge(): CommandBridge {
  return {
    async invoke(operation: string, argument?: unknown) {
      const started = performance.now();
      const elapsed = () => Math.round(performance.now() - started);
      const found = routeOf(operation, argument);
      if (!found) {
        const error = refusalError(operation);
        void writeFileLog('error', 'command.invoke', '宿主命令未接入。', {
          command: operation,
          elapsed_ms: elapsed(),
          error: error.message,
        });
        throw error;
      }
      try {
        // The route's shape and the operation's arguments were checked together by the types above.
        return await (invoke as (name: CommandName, args?: Record<string, unknown>) => Promise<never>)(
          found.command,
          commandArguments(found.shape, argument),
        );
      } catch (error) {
        void writeFileLog('error', 'command.invoke', '宿主命令调用失败。', {
          command: found.command,
          elapsed_ms: elapsed(),
          error: errorText(error),
        });
        throw error;
      }
    },
  };
}
