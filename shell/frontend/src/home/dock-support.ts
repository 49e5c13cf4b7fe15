// What the dock's hooks share: the dock's timings and a few small readers.
import type { DeliveryTask } from './records';

export const DOCK_TIMING = { detailMs: 80, serversMs: 60, tasksMs: 80, taskPollMs: 2500, runtimePollMs: 1000, runtimeFirstPollMs: 300 };

/** An error's text for a notice: its message, or the thrown text. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

export const tasksOf = (reply: DeliveryTask[] | null | undefined): DeliveryTask[] => (Array.isArray(reply) ? reply : []);

/** Whether the page is hidden: polls skip their turn then. */
export const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

/** Whether a mounted hook's answers still count: false once its game changed or the dock left. */
export type Alive = { readonly current: boolean };
