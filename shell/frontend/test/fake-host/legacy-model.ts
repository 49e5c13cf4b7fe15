// The older client's hand-off (`legacy_launcher_open_or_restore`) and the
// game's download tasks as far as the install flows touch them: listing,
// creating, resuming and cancelling.
import type { DeliveryTask, DeliveryTaskCreateRequest, DeliveryTaskStatus } from '@vornw/command-records';
import type { CommandHandlers } from './fake-host';

export interface LegacyModelOptions {
  /** The hand-off's reply status ("launched", "restore_started", "restore_in_progress"), or a refusal. */
  openOrRestore?: { status: string } | { refusal: string };
  /** The tasks the delivery lists at the start. */
  tasks?: DeliveryTask[];
}

export function legacyModel(options: LegacyModelOptions): CommandHandlers {
  const tasks: DeliveryTask[] = (options.tasks ?? []).map((task) => ({ ...task }));
  let created = 0;
  const reply = options.openOrRestore ?? { status: 'launched' };
  const setStatus = (args: Record<string, unknown>, status: DeliveryTaskStatus) => {
    const taskId = (args.request as { task_id: string }).task_id;
    const task = tasks.find((candidate) => candidate.task_id === taskId);
    if (!task) throw `任务不存在: ${taskId}`;
    task.status = status;
    delete task.error;
    return { task_id: taskId, accepted: true, status };
  };
  return {
    legacy_launcher_open_or_restore: () => {
      if ('refusal' in reply) throw reply.refusal;
      return { status: reply.status, launcher_path: '/opt/Vorn/Vorn.net.exe', installer_path: null, install_root: '/opt/Vorn' };
    },
    delivery_task_list: () => tasks.map((task) => ({ ...task })),
    delivery_task_create: (args) => {
      const request = args.request as DeliveryTaskCreateRequest;
      created += 1;
      const task: DeliveryTask = {
        task_id: `delivery-82-${created}`,
        game_id: request.game_id,
        task_type: request.task_type,
        status: 'queued',
        progress_rate: 0,
        install_path: request.install_path ?? undefined,
        retry_count: 0,
      };
      tasks.unshift(task);
      return { ...task };
    },
    delivery_task_resume: (args) => setStatus(args, 'downloading'),
    delivery_task_cancel: (args) => setStatus(args, 'cancelled'),
  };
}
