// Window operations of the host framework, on the calling window or on a
// window named by its label, and the window events the host sends.
import { HOST_MISSING, currentWindowLabel, invokeWindowOperation, type WindowOperationName } from './core';
import { listen, type UnlistenFn } from './event';

export interface WindowSize {
  width: number;
  height: number;
}

export interface CloseRequestedEvent {
  label: string;
}

export interface FocusChangedEvent {
  label: string;
  focused: boolean;
}

export const CLOSE_REQUESTED_EVENT = 'vornw://close-requested' as const;
export const FOCUS_CHANGED_EVENT = 'vornw://focus-changed' as const;

/**
 * A host window. Every operation rejects with the host's text (for example
 * "Command window|maximize not allowed by ACL" where the window's capability
 * does not grant it), or with HOST_MISSING outside the host.
 */
export class HostWindow {
  /** `target` is sent as `label`; undefined acts on the calling window. */
  constructor(
    readonly label: string,
    private readonly target?: string,
  ) {}

  private run<T = null>(operation: WindowOperationName, args: Record<string, unknown> = {}): Promise<T> {
    // The framework's replies are not in the generated table: each operation names its own.
    return invokeWindowOperation(operation, this.target === undefined ? args : { label: this.target, ...args }) as Promise<T>;
  }

  show() { return this.run('window|show'); }
  hide() { return this.run('window|hide'); }
  minimize() { return this.run('window|minimize'); }
  unminimize() { return this.run('window|unminimize'); }
  maximize() { return this.run('window|maximize'); }
  unmaximize() { return this.run('window|unmaximize'); }
  setFocus() { return this.run('window|set_focus'); }
  center() { return this.run('window|center'); }
  close() { return this.run('window|close'); }
  destroy() { return this.run('window|destroy'); }
  startDragging() { return this.run('window|start_dragging'); }
  setAlwaysOnTop(value: boolean) { return this.run('window|set_always_on_top', { value }); }
  setResizable(value: boolean) { return this.run('window|set_resizable', { value }); }
  setMaximizable(value: boolean) { return this.run('window|set_maximizable', { value }); }
  /** Logical pixels. */
  setSize(width: number, height: number) { return this.run('window|set_size', { width, height }); }
  setMinSize(width: number, height: number) { return this.run('window|set_min_size', { width, height }); }
  setPosition(x: number, y: number) { return this.run('window|set_position', { x, y }); }
  innerSize() { return this.run<WindowSize>('window|inner_size'); }
  isMinimized() { return this.run<boolean>('window|is_minimized'); }
  isVisible() { return this.run<boolean>('window|is_visible'); }

  /**
   * Calls `handler` when the user asks to close this window. The host's
   * window-event handler decides whether the close goes ahead.
   */
  onCloseRequested(handler: (e: CloseRequestedEvent) => void): Promise<UnlistenFn> {
    return listen(CLOSE_REQUESTED_EVENT, (payload) => {
      if (payload?.label === this.label) handler(payload);
    });
  }

  /** Calls `handler` when this window gains or loses the focus. */
  onFocusChanged(handler: (e: FocusChangedEvent) => void): Promise<UnlistenFn> {
    return listen(FOCUS_CHANGED_EVENT, (payload) => {
      if (payload?.label === this.label) handler(payload);
    });
  }
}

/** The window that shows this page; throws HOST_MISSING outside the host. */
export function getCurrentWindow(): HostWindow {
  const label = currentWindowLabel();
  if (label === undefined) throw HOST_MISSING;
  return new HostWindow(label);
}

/** Another window by its label ("main", "sns-login-…"). */
export function windowByLabel(label: string): HostWindow {
  return new HostWindow(label, label);
}
