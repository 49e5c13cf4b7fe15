// The delivery engine of the fake host: tasks that are created, make progress,
// pause, resume, fail, are retried and complete. Every change is sent as the
// shell's delivery event, and the task list always shows the last state sent.
import type { DeliveryTask, DeliveryTaskActionResult, EventPayloads } from '@vornw/command-records';
import type { CommandHandlers, ModelEmit } from './fake-host';

/** A task snapshot in the shape of the shell's `DeliveryTask`. */
export type FakeTask = DeliveryTask & Record<string, unknown>;

export interface DeliveryModelOptions {
  /** Tasks that exist when the page starts. */
  tasks?: FakeTask[];
}

export interface DeliveryModel {
  /** The `request` of every `delivery_task_create`, in order. */
  readonly created: unknown[];
  /** Every task action as "pause:<id>", "resume:<id>", "cancel:<id>" or "retry:<id>". */
  readonly actions: string[];
  tasks(): FakeTask[];
  /** Changes a task and sends `delivery:task_progress`. */
  progress(taskId: string, change: Partial<FakeTask>): Promise<void>;
  /** Fails a task with an error and sends `delivery:task_failed`. */
  fail(taskId: string, error: FakeTask['error']): Promise<void>;
  /** Completes a task and sends `delivery:task_state_changed`. */
  complete(taskId: string): Promise<void>;
}

type Request = { request?: Record<string, unknown> | null };

export function createDeliveryModel(options: DeliveryModelOptions, handlers: CommandHandlers, emit: ModelEmit): DeliveryModel {
  const tasks: FakeTask[] = (options.tasks ?? []).map((task) => ({ ...task }));
  const created: unknown[] = [];
  const actions: string[] = [];
  let next = 1;
  const find = (args: Record<string, unknown>) => {
    const id = String((args as Request).request?.task_id ?? '');
    const task = tasks.find((item) => item.task_id === id);
    if (!task) throw `下载任务不存在：${id}`;
    return task;
  };
  const change = (task: FakeTask, event: keyof EventPayloads & `delivery:${string}`, fields: Partial<FakeTask>) => {
    Object.assign(task, fields);
    for (const key of Object.keys(fields)) if (fields[key] === undefined) delete task[key];
    return emit(event, { ...task });
  };
  const action = (name: string, status: (task: FakeTask) => Partial<FakeTask>) => (args: Record<string, unknown>): DeliveryTaskActionResult => {
    const task = find(args);
    actions.push(`${name}:${task.task_id}`);
    void change(task, 'delivery:task_state_changed', status(task));
    return { task_id: task.task_id, accepted: true, status: task.status };
  };
  handlers.delivery_task_create = (args) => {
    const request = ((args as Request).request ?? {}) as Record<string, unknown>;
    created.push(request);
    const task: FakeTask = {
      task_id: `delivery-${String(request.game_id)}-${next++}`,
      game_id: String(request.game_id),
      task_type: String(request.task_type ?? 'download') as FakeTask['task_type'],
      status: 'queued',
      progress_rate: 0,
      pipeline_stage: 'download',
      retry_count: 0,
    };
    if (typeof request.install_path === 'string') task.install_path = request.install_path;
    tasks.push(task);
    void emit('delivery:task_state_changed', { ...task });
    return { ...task };
  };
  handlers.delivery_task_list = (args) => {
    const filter = ((args as Request).request ?? {}) as { game_id?: string; statuses?: string[] };
    return tasks.filter(
      (task) => (filter.game_id === undefined || task.game_id === filter.game_id) && (!filter.statuses || filter.statuses.includes(task.status)),
    );
  };
  handlers.delivery_task_pause = action('pause', () => ({ status: 'paused', speed_bytes_per_sec: undefined }));
  handlers.delivery_task_resume = action('resume', () => ({ status: 'downloading', error: undefined }));
  handlers.delivery_task_cancel = action('cancel', () => ({ status: 'cancelled' }));
  handlers.delivery_task_retry = action('retry', (task) => ({ status: 'queued', retry_count: task.retry_count + 1, error: undefined }));
  const byId = (taskId: string) => {
    const task = tasks.find((item) => item.task_id === taskId);
    if (!task) throw new Error(`no task ${taskId}`);
    return task;
  };
  return {
    created,
    actions,
    tasks: () => tasks.map((task) => ({ ...task })),
    progress: (taskId, fields) => change(byId(taskId), 'delivery:task_progress', fields),
    fail: (taskId, error) => change(byId(taskId), 'delivery:task_failed', { status: 'failed', error, speed_bytes_per_sec: undefined }),
    complete: (taskId) => change(byId(taskId), 'delivery:task_state_changed', { status: 'completed', progress_rate: 100, speed_bytes_per_sec: undefined }),
  };
}
