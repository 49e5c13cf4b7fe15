// Operations of the page frame: the main window's reveal, minimise, close
// decision and quit, the drag region, and the confirmation requests that the
// dialog hosts answer. Requests and answers are browser events on `window`.
import type { MouseEvent as ReactMouseEvent } from 'react';
import { invoke, isDesktopHost } from '../host/core';
import { listen } from '../host/event';
import { getCurrentWindow } from '../host/window';
import { registerBeforeQuitHook, runBeforeQuitHooks } from '../platform/quit-hooks';

export { isDesktopHost, registerBeforeQuitHook };

export const CLOSE_CONFIRM_REQUEST = 'vornw:main-window-close-confirm-request';
export const CLOSE_CONFIRM_RESULT = 'vornw:main-window-close-confirm-result';
export const CONFIRM_REQUEST = 'vornw:legacy-confirm-request';
export const CONFIRM_RESULT = 'vornw:legacy-confirm-result';
export const TRAY_QUIT_EVENT = 'vornw:tray-quit-requested';

export type CloseAction = 'quit' | 'minimize' | 'cancel';

export interface CloseConfirmRequest {
  requestId: string;
  title: string;
  message: string;
  quitLabel: string;
  minimizeLabel: string;
  dismissLabel: string;
}

export interface ConfirmRequest {
  requestId: string;
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  danger: boolean;
}

let counter = 0;
const nextId = (prefix: string) => `${prefix}-${Date.now()}-${counter++}`;

function waitForAnswer<T extends { requestId: string }>(resultEvent: string, requestId: string): Promise<T> {
  return new Promise<T>((resolve) => {
    const onResult = (event: Event) => {
      const detail = (event as CustomEvent<T>).detail;
      if (detail?.requestId !== requestId) return;
      window.removeEventListener(resultEvent, onResult);
      resolve(detail);
    };
    window.addEventListener(resultEvent, onResult);
  });
}

let shown = false;

/** Once per page: show, un-minimise, bring to the front and focus the window. */
export async function showMainWindowOnce(): Promise<void> {
  if (shown || !isDesktopHost()) return;
  shown = true;
  const win = getCurrentWindow();
  await win.show().catch(() => undefined);
  await win.unminimize().catch(() => undefined);
  try {
    await win.setAlwaysOnTop(true);
    await win.setFocus();
    await win.setAlwaysOnTop(false);
  } catch {
    await win.setFocus().catch(() => undefined);
  }
}

export function minimizeMainWindow(): Promise<unknown> {
  if (!isDesktopHost()) return Promise.resolve();
  return getCurrentWindow().minimize();
}

let quitting = false;

/** Runs the before-quit hooks together, then asks the shell to end the program. */
export async function requestQuit(): Promise<void> {
  if (quitting) return;
  quitting = true;
  try {
    await runBeforeQuitHooks();
    if (isDesktopHost()) await invoke('tray_quit_application');
  } finally {
    quitting = false;
  }
}

let pendingClose: Promise<CloseAction> | null = null;
let openCloseRequest: CloseConfirmRequest | null = null;

/**
 * The close question still waiting for its answer, if any. A close can be
 * asked before the dialog host listens (the window's close comes before the
 * page's first render): the host shows it when it mounts.
 */
export function waitingCloseRequest(): CloseConfirmRequest | null {
  return openCloseRequest;
}

/** Asks the close dialog; a second call while it is open joins the same answer. */
export function askCloseAction(): Promise<CloseAction> {
  if (pendingClose) return pendingClose;
  const request: CloseConfirmRequest = {
    requestId: nextId('close'),
    title: '关闭沃恩拉力网',
    message: '请选择彻底退出，或最小化到任务栏。',
    quitLabel: '彻底退出',
    minimizeLabel: '最小化',
    dismissLabel: '取消关闭',
  };
  const answer = waitForAnswer<{ requestId: string; action: CloseAction }>(CLOSE_CONFIRM_RESULT, request.requestId).then(
    (result) => result.action,
  );
  pendingClose = answer.finally(() => {
    pendingClose = null;
    openCloseRequest = null;
  });
  openCloseRequest = request;
  window.dispatchEvent(new CustomEvent(CLOSE_CONFIRM_REQUEST, { detail: request }));
  return pendingClose;
}

/** The close decision of the window's and the page's close buttons. */
export async function requestMainWindowClose(): Promise<void> {
  if (!isDesktopHost()) return;
  const joining = pendingClose !== null;
  const action = await askCloseAction();
  if (joining) return;
  if (action === 'minimize') await minimizeMainWindow();
  else if (action === 'quit') await requestQuit();
}

/** Asks the confirmation dialog; resolves with the answer. */
export function requestConfirm(options: {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}): Promise<boolean> {
  if (typeof window === 'undefined') return Promise.resolve(false);
  const request: ConfirmRequest = {
    requestId: nextId('legacy-confirm'),
    title: options.title,
    message: options.message,
    confirmLabel: options.confirmLabel ?? '确认',
    cancelLabel: options.cancelLabel ?? '取消',
    danger: options.danger ?? false,
  };
  const answer = waitForAnswer<{ requestId: string; confirmed: boolean }>(CONFIRM_RESULT, request.requestId);
  window.dispatchEvent(new CustomEvent(CONFIRM_REQUEST, { detail: request }));
  return answer.then((result) => result.confirmed === true);
}

const NOT_DRAGGABLE = 'button, a, input, textarea, select, [role="button"]';

/** The mouse-down handler of a drag region. */
export function dragRegionProps() {
  return {
    onMouseDown(event: ReactMouseEvent<HTMLElement>) {
      if (!isDesktopHost() || event.button !== 0) return;
      const target = event.target as Element | null;
      if (target?.closest(NOT_DRAGGABLE)) return;
      event.preventDefault();
      void getCurrentWindow()
        .startDragging()
        .catch(() => undefined);
    },
  };
}

let closeHandlingInstalled = false;

/** Once per page inside the host: close requests open the decision, the tray's quit quits. */
export function installCloseHandling(): void {
  if (closeHandlingInstalled || !isDesktopHost()) return;
  closeHandlingInstalled = true;
  void getCurrentWindow()
    .onCloseRequested(() => void requestMainWindowClose())
    .catch((error) => console.warn('[vornw-close] could not listen to close requests', error));
  void listen(TRAY_QUIT_EVENT, () => void requestQuit()).catch((error) =>
    console.warn('[vornw-close] could not listen to the tray quit', error),
  );
}
