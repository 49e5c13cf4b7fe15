// The page's interaction guard: no context menu, no reload or developer keys,
// no history keys, no selection or drag outside editable elements. The host
// injects the same guard into its windows and sets the flag first.

declare global {
  interface Window {
    __vornwInteractionGuardInstalled?: boolean;
  }
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const element = target.closest('input, textarea, select, [contenteditable]');
  if (!element) return false;
  if (element.hasAttribute('contenteditable')) return element.getAttribute('contenteditable') !== 'false';
  return true;
}

/** True for a key the guard cancels. */
export function isGuardedKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'target'>): boolean {
  const key = event.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  const command = event.ctrlKey || event.metaKey;
  if (key === 'ContextMenu' || key === 'Apps') return true;
  if (/^F\d{1,2}$/.test(key)) return true;
  if (command && event.shiftKey && ['i', 'j', 'c', 'k'].includes(lower)) return true;
  if (command && ['u', 's', 'p', 'r', '0', '+', '-', '='].includes(lower)) return true;
  if (command && lower === 'a' && !isEditable(event.target)) return true;
  if (event.altKey && (key === 'ArrowLeft' || key === 'ArrowRight')) return true;
  return false;
}

function cancel(event: Event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

export function installInteractionGuard(target: Window = window): void {
  if (target.__vornwInteractionGuardInstalled) return;
  const options = { capture: true };
  target.addEventListener('contextmenu', cancel, options);
  target.addEventListener('selectstart', (event) => !isEditable(event.target) && cancel(event), options);
  target.addEventListener('dragstart', cancel, options);
  target.addEventListener('keydown', (event) => isGuardedKey(event) && cancel(event), options);
  target.__vornwInteractionGuardInstalled = true;
}
