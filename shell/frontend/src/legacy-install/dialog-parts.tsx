// Pieces the install dialogs share: the modal frame, the notices, the prompt
// answers per account and the folder chooser's reply.
import { useRef, type ReactNode } from 'react';
import { useAppShellDispatch, type NoticeTone } from '../app-shell-store/store';
import type { SharedApi } from '../platform/shared-api';
import { useModalFocus } from '../shell/modal-focus';

export const PROMPT_ANSWER_KEY = 'vornw-platform-next.legacy.install-prompt.v1';
export type PromptAnswer = 'accepted' | 'dismissed';

function storage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The account's stored answer to the discovery prompt; any other value counts as none. */
export function readPromptAnswer(accountId: string): PromptAnswer | null {
  const value = storage()?.getItem(`${PROMPT_ANSWER_KEY}:${accountId}`);
  return value === 'accepted' || value === 'dismissed' ? value : null;
}

export function writePromptAnswer(accountId: string, answer: PromptAnswer): void {
  try {
    storage()?.setItem(`${PROMPT_ANSWER_KEY}:${accountId}`, answer);
  } catch {
    // Without storage the prompt simply comes again next time.
  }
}

/** The folder the chooser returned, trimmed; empty when it was closed. */
export async function pickFolder(api: SharedApi): Promise<string> {
  const reply = (await api.catalog.pickLegacyInstallDirectory()) as { selected_path?: unknown } | string | null;
  const path = typeof reply === 'string' ? reply : reply?.selected_path;
  return typeof path === 'string' ? path.trim() : '';
}

let noticeCounter = 0;

/** Pushes a notice onto the frame's stack. */
export function useNotice(): (tone: NoticeTone, message: string) => void {
  const dispatch = useAppShellDispatch();
  return (tone, message) => dispatch({ type: 'notice/push', notice: { id: `legacy-install-${Date.now()}-${noticeCounter++}`, tone, message } });
}

export interface InstallModalProps {
  title: string;
  onClose?: () => void;
  /** Closes the dialog on a press of its backdrop. */
  closeOnBackdrop?: boolean;
  className?: string;
  children: ReactNode;
  actions?: ReactNode;
  /** Escape's answer when it is not the close button's (none: Escape does nothing). */
  onEscape?: () => void;
  /** Focuses the dialog's first control again whenever this changes. */
  focusKey?: unknown;
  /** Where the focus goes on closing when the dialog came from no control. */
  returnTo?: () => HTMLElement | null | undefined;
}

export function InstallModal({ title, onClose, closeOnBackdrop, className, children, actions, onEscape, focusKey, returnTo }: InstallModalProps) {
  const surface = useRef<HTMLDivElement>(null);
  useModalFocus(surface, { onEscape: onEscape ?? onClose, focusKey, returnTo });
  return (
    <div
      className="vw-modal-backdrop"
      onMouseDown={(event) => {
        if (closeOnBackdrop && onClose && event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={surface} tabIndex={-1} className={`vw-dialog-surface vw-modal ${className ?? ''}`} role="dialog" aria-modal="true" aria-label={title}>
        <header className="vw-dialog-header">
          <h2 className="vw-dialog-title">{title}</h2>
          {onClose ? (
            <button type="button" className="vw-modal-close" aria-label="关闭" title="关闭" onClick={onClose}>
              ×
            </button>
          ) : null}
        </header>
        <div className="vw-dialog-body">{children}</div>
        {actions ? <div className="vw-dialog-actions">{actions}</div> : null}
      </div>
    </div>
  );
}

export function ErrorLine({ text }: { text: string }) {
  return text ? (
    <p className="legacy-install-error" role="alert">
      {text}
    </p>
  ) : null;
}
