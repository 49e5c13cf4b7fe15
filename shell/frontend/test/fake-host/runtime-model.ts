// The game runtime of the fake host: a scripted run of states per game. Each
// `runtime_process_get` takes the next scripted state (the last one stays);
// a launch starts the launch script; tests may also send a state as the
// shell's `runtime:process_state_changed`.
import type { CommandHandlers, ModelEmit } from './fake-host';

export interface FakeRuntimeState {
  game_id: string;
  status: string;
  [key: string]: unknown;
}

export interface RuntimeModelOptions {
  /** The states that the first reads of each game return, in turn. */
  script?: FakeRuntimeState[];
  /** The states that follow a launch, in turn (the launch itself replies `launching`). */
  afterLaunch?: FakeRuntimeState[];
  /** The process of the `runtime_prepare_update` reply (`checking_update` unless given). */
  prepared?: FakeRuntimeState;
  /** Refuses every launch with this text. */
  launchRejection?: string;
}

export interface RuntimeModel {
  /** The `request` of every launch, in order. */
  readonly launches: unknown[];
  /** The `request` of every `runtime_prepare_update`, in order. */
  readonly prepares: unknown[];
  /** Replaces the script and sends the first state as an event. */
  push(state: FakeRuntimeState, rest?: FakeRuntimeState[]): Promise<void>;
}

type Request = { request?: Record<string, unknown> };

export function createRuntimeModel(options: RuntimeModelOptions, handlers: CommandHandlers, emit: ModelEmit): RuntimeModel {
  const states = new Map<string, FakeRuntimeState>();
  const scripts = new Map<string, FakeRuntimeState[]>();
  for (const state of options.script ?? []) scripts.set(state.game_id, [...(scripts.get(state.game_id) ?? []), state]);
  const launches: unknown[] = [];
  const prepares: unknown[] = [];
  handlers.runtime_process_get = (args) => {
    const gameId = String((args as Request).request?.game_id ?? '');
    const script = scripts.get(gameId) ?? [];
    if (script.length > 0) states.set(gameId, script.shift()!);
    return states.get(gameId) ?? { game_id: gameId, status: 'idle' };
  };
  handlers.runtime_launch_game = (args) => {
    const request = ((args as Request).request ?? {}) as Record<string, unknown>;
    launches.push(request);
    if (options.launchRejection) throw options.launchRejection;
    const gameId = String(request.game_id);
    const process: FakeRuntimeState = { game_id: gameId, status: 'launching' };
    if (typeof request.server_id === 'string') process.server_id = request.server_id;
    if (typeof request.launch_mode === 'string') process.launch_mode = request.launch_mode;
    states.set(gameId, process);
    scripts.set(gameId, (options.afterLaunch ?? []).map((state) => ({ ...state })));
    return { accepted: true, process };
  };
  handlers.runtime_prepare_update = (args) => {
    const request = ((args as Request).request ?? {}) as Record<string, unknown>;
    prepares.push(request);
    const process = options.prepared ?? { game_id: String(request.game_id), status: 'checking_update' };
    states.set(process.game_id, process);
    return { accepted: true, process };
  };
  return {
    launches,
    prepares,
    push(state, rest = []) {
      states.set(state.game_id, state);
      scripts.set(state.game_id, rest);
      return emit('runtime:process_state_changed', state);
    },
  };
}
