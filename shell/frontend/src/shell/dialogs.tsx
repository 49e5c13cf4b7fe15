// The dialog hosts of the frame: the close decision and the confirmation.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Button } from '../app-shell-store/ui-kit';
import {
  CLOSE_CONFIRM_REQUEST,
  CLOSE_CONFIRM_RESULT,
  CONFIRM_REQUEST,
  CONFIRM_RESULT,
  type CloseAction,
  type CloseConfirmRequest,
  type ConfirmRequest,
  waitingCloseRequest,
} from './frame';
import { useModalFocus } from './modal-focus';

function useWindowRequest<T>(name: string, waiting: () => T | null = () => null): [T | null, (next: T | null) => void] {
  // A request dispatched before this host listened is shown at once.
  const [request, setRequest] = useState<T | null>(waiting);
  useEffect(() => {
    const onRequest = (event: Event) => setRequest((event as CustomEvent<T>).detail);
    window.addEventListener(name, onRequest);
    return () => window.removeEventListener(name, onRequest);
  }, [name]);
  return [request, setRequest];
}

/**
 * The questions of `name` in the order they came: the first is shown, and
 * answering it shows the next, so that every question is answered once.
 */
function useWindowQueue<T>(name: string): [T | null, (answered: T) => void] {
  const [queue, setQueue] = useState<T[]>([]);
  useEffect(() => {
    const onRequest = (event: Event) => setQueue((waiting) => [...waiting, (event as CustomEvent<T>).detail]);
    window.addEventListener(name, onRequest);
    return () => window.removeEventListener(name, onRequest);
  }, [name]);
  // A second answer to the same question (a double click) leaves the next one open.
  return [queue[0] ?? null, (answered) => setQueue((waiting) => (waiting[0] === answered ? waiting.slice(1) : waiting))];
}

/** The dialog's Enter, with its answer (none when the key does nothing); Escape is the dialog's close. */
function enterKey(onEnter?: () => void) {
  return (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    onEnter?.();
  };
}

interface ModalProps {
  title: string;
  message: string;
  closeLabel: string;
  onClose: () => void;
  onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => void;
  children: React.ReactNode;
}

function Modal({ title, message, closeLabel, onClose, onKeyDown, children }: ModalProps) {
  const surface = useRef<HTMLDivElement>(null);
  useModalFocus(surface, { onEscape: onClose });
  return (
    <div className="vw-modal-backdrop">
      <div ref={surface} tabIndex={-1} className="vw-dialog-surface vw-modal" role="dialog" aria-modal="true" aria-label={title} onKeyDown={onKeyDown}>
        <header className="vw-dialog-header">
          <h2 className="vw-dialog-title">{title}</h2>
          <button type="button" className="vw-modal-close" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
            ×
          </button>
        </header>
        <div className="vw-dialog-body">
          <p className="vw-dialog-description">{message}</p>
        </div>
        <div className="vw-dialog-actions">{children}</div>
      </div>
    </div>
  );
}

export function CloseDialogHost() {
  const [request, setRequest] = useWindowRequest<CloseConfirmRequest>(CLOSE_CONFIRM_REQUEST, waitingCloseRequest);
  const minimize = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (request) minimize.current?.focus();
  }, [request]);
  if (!request) return null;
  const answer = (action: CloseAction) => {
    setRequest(null);
    window.dispatchEvent(new CustomEvent(CLOSE_CONFIRM_RESULT, { detail: { requestId: request.requestId, action } }));
  };
  const onKeyDown = enterKey(() => answer('minimize'));
  return (
    <Modal title={request.title} message={request.message} closeLabel={request.dismissLabel} onClose={() => answer('cancel')} onKeyDown={onKeyDown}>
      <Button ref={minimize} variant="secondary" onClick={() => answer('minimize')}>
        {request.minimizeLabel}
      </Button>
      <Button variant="primary" onClick={() => answer('quit')}>
        {request.quitLabel}
      </Button>
    </Modal>
  );
}

export function ConfirmDialogHost() {
  const [request, next] = useWindowQueue<ConfirmRequest>(CONFIRM_REQUEST);
  const confirm = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (request) (request.danger ? cancel : confirm).current?.focus();
  }, [request]);
  if (!request) return null;
  const answer = (confirmed: boolean) => {
    next(request);
    window.dispatchEvent(new CustomEvent(CONFIRM_RESULT, { detail: { requestId: request.requestId, confirmed } }));
  };
  const onKeyDown = enterKey(request.danger ? undefined : () => answer(true));
  return (
    <Modal title={request.title} message={request.message} closeLabel={request.cancelLabel} onClose={() => answer(false)} onKeyDown={onKeyDown}>
      <Button ref={cancel} variant="secondary" onClick={() => answer(false)}>
        {request.cancelLabel}
      </Button>
      <Button ref={confirm} variant="primary" onClick={() => answer(true)}>
        {request.confirmLabel}
      </Button>
    </Modal>
  );
}
