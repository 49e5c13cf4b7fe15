// The keyboard of the page's modal dialogs: an open dialog holds the focus
// (it takes it when it opens, Tab and Shift+Tab go round its own controls),
// Escape answers the dialog on top, and a closed dialog gives the focus back
// to where it was when it opened (or, when that control has gone or cannot
// take it, to the next one after it).
import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

interface OpenDialog {
  surface: RefObject<HTMLElement | null>;
  escape: RefObject<(() => void) | undefined>;
}

// The open dialogs, the one on top last.
const open: OpenDialog[] = [];

function drawn(el: HTMLElement): boolean {
  if (el.closest('[inert], [aria-hidden="true"]')) return false;
  // What a closed `details` folds away (all but its summary) may keep its boxes, undrawn.
  for (let up = el.parentElement; up; up = up.parentElement) {
    if (up instanceof HTMLDetailsElement && !up.open && !up.querySelector(':scope > summary')?.contains(el)) return false;
  }
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none' && el.getClientRects().length > 0;
}

/** The controls of `surface` that Tab stops at, in document order. */
export function tabStops(surface: HTMLElement): HTMLElement[] {
  return [...surface.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(drawn);
}

/** Where a dialog's focus goes first: its `data-autofocus` control, else its first control outside the header, else any, else the surface. */
function firstFocus(surface: HTMLElement): HTMLElement {
  const stops = tabStops(surface);
  const marked = stops.find((el) => el.hasAttribute('data-autofocus'));
  if (marked) return marked;
  return stops.find((el) => !el.closest('header')) ?? stops[0] ?? surface;
}

function focusInto(surface: HTMLElement): void {
  firstFocus(surface).focus({ preventScroll: true });
}

function onKeyDown(event: KeyboardEvent): void {
  const top = open[open.length - 1];
  const surface = top?.surface.current;
  if (!top || !surface) return;
  if (event.key === 'Escape') {
    const escape = top.escape.current;
    event.preventDefault();
    event.stopPropagation();
    escape?.();
    return;
  }
  if (event.key !== 'Tab') return;
  const stops = tabStops(surface);
  event.preventDefault();
  if (stops.length === 0) {
    surface.focus({ preventScroll: true });
    return;
  }
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (event.shiftKey ? stops.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + stops.length) % stops.length;
  stops[next].focus({ preventScroll: true });
}

// A focus that lands outside the dialog on top (a press on the page's
// background, a control that went away) is brought back into it.
function onFocusIn(event: FocusEvent): void {
  const surface = open[open.length - 1]?.surface.current;
  if (surface && event.target instanceof Node && !surface.contains(event.target)) focusInto(surface);
}

function listen(on: boolean): void {
  if (on) {
    window.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn, true);
  } else {
    window.removeEventListener('keydown', onKeyDown, true);
    document.removeEventListener('focusin', onFocusIn, true);
  }
}

function usable(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && el !== document.body && !(el as HTMLButtonElement).disabled && drawn(el);
}

/** The page's Tab stops after `el` in document order, those inside `el` and `outside` left out. */
function stopsAfter(el: Element, outside?: HTMLElement | null): HTMLElement[] {
  return tabStops(document.body).filter(
    (stop) => !el.contains(stop) && !outside?.contains(stop) && (el.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
  );
}

/**
 * Call while `el` is still on the page and about to go: when it holds the
 * focus, the focus moves on to the next control after it once it has gone
 * (a button that vanishes under the keyboard leaves the focus on the page's
 * start otherwise).
 */
export function passFocusOn(el: HTMLElement | null): void {
  if (!el || !el.contains(document.activeElement)) return;
  const next = stopsAfter(el);
  queueMicrotask(() => {
    if (usable(document.activeElement)) return;
    next.find((stop) => usable(stop))?.focus({ preventScroll: true });
  });
}

export interface ModalFocusOptions {
  /** The dialog's cancel or close; Escape does nothing without one. */
  onEscape?: () => void;
  /** Focuses the dialog's first control again whenever this changes (a dialog whose content is replaced). */
  focusKey?: unknown;
  /**
   * Where the focus goes on closing when it came from no control (a dialog
   * the page opened by itself), or the control it came from and the ones
   * after it are gone.
   */
  returnTo?: () => HTMLElement | null | undefined;
}

/**
 * Makes the element of `surface` the page's modal dialog while it is
 * mounted. Give the surface `tabIndex={-1}`, so that it can hold the focus
 * when none of its controls can.
 */
export function useModalFocus(surface: RefObject<HTMLElement | null>, { onEscape, focusKey, returnTo }: ModalFocusOptions = {}): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const back = useRef(returnTo);
  back.current = returnTo;
  useLayoutEffect(() => {
    const entry: OpenDialog = { surface, escape };
    const came = document.activeElement;
    // The controls after the one the dialog came from: the focus goes on to
    // the first of them still there when that one has gone or turned off.
    const after = came && came !== document.body ? stopsAfter(came, surface.current) : [];
    open.push(entry);
    if (open.length === 1) listen(true);
    return () => {
      const index = open.indexOf(entry);
      const wasTop = index === open.length - 1;
      open.splice(index, 1);
      if (open.length === 0) listen(false);
      if (!wasTop) return;
      // After the page has drawn what closing the dialog changed.
      queueMicrotask(() => {
        const below = open[open.length - 1]?.surface.current;
        const fits = (el: Element | null | undefined): el is HTMLElement => usable(el ?? null) && (!below || below.contains(el!));
        const target = [came, ...after].find(fits) ?? back.current?.();
        if (fits(target)) target.focus({ preventScroll: true });
        else if (below) focusInto(below);
      });
    };
  }, [surface]);
  useEffect(() => {
    const el = surface.current;
    if (el && !el.contains(document.activeElement)) focusInto(el);
    else if (el && focusKey !== undefined) focusInto(el);
  }, [surface, focusKey]);
}
