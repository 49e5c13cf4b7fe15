// The page side of the desktop host: the core, event and window interfaces
// over the injected global `window.__VORNW_HOST__` (see host-contract.md).
// Pages import these instead of touching the global.

const hostObject = () => {
  const host = globalThis.__VORNW_HOST__;
  if (!host) throw new Error('not running inside the desktop host');
  return host;
};

// True when the page runs inside the desktop host.
export const isDesktopHost = () =>
  typeof globalThis.__VORNW_HOST__ === 'object' && globalThis.__VORNW_HOST__ !== null;

// ---- core ----

// Runs a command; resolves with its reply, rejects with its error text.
export const invoke = (name, args = {}) => hostObject().invoke(name, args);

// ---- event ----

// Listens to a host event; resolves with a function that stops listening.
// `handler` gets { event, windowLabel, payload, id }.
export const listen = async (event, handler) => {
  const host = hostObject();
  const id = await host.listen(event, handler);
  return () => host.unlisten(event, id);
};

// Listens to the next delivery of `event` only.
export const once = async (event, handler) => {
  let stop = null;
  let done = false;
  stop = await listen(event, (e) => {
    if (done) return;
    done = true;
    if (stop) stop();
    handler(e);
  });
  return stop;
};

// ---- window ----

const op = (label, name, args = {}) =>
  invoke(`window|${name}`, label === undefined ? args : { ...args, label });

// The window showing this page, or the window `label`.
export const getWindow = (label) => ({
  get label() {
    return label ?? hostObject().windowLabel;
  },
  show: () => op(label, 'show'),
  hide: () => op(label, 'hide'),
  minimize: () => op(label, 'minimize'),
  unminimize: () => op(label, 'unminimize'),
  maximize: () => op(label, 'maximize'),
  unmaximize: () => op(label, 'unmaximize'),
  setFocus: () => op(label, 'set_focus'),
  center: () => op(label, 'center'),
  close: () => op(label, 'close'),
  destroy: () => op(label, 'destroy'),
  startDragging: () => op(label, 'start_dragging'),
  setAlwaysOnTop: (value) => op(label, 'set_always_on_top', { value }),
  setResizable: (value) => op(label, 'set_resizable', { value }),
  setMaximizable: (value) => op(label, 'set_maximizable', { value }),
  setSize: (width, height) => op(label, 'set_size', { width, height }),
  setMinSize: (width, height) => op(label, 'set_min_size', { width, height }),
  setPosition: (x, y) => op(label, 'set_position', { x, y }),
  innerSize: () => op(label, 'inner_size'),
  isMinimized: () => op(label, 'is_minimized'),
  isVisible: () => op(label, 'is_visible'),
  // The user asked to close this window (the host decides whether it closes).
  onCloseRequested: (handler) => listen('vornw://close-requested', handler),
  onFocusChanged: (handler) => listen('vornw://focus-changed', handler),
});

export const getCurrentWindow = () => getWindow(undefined);

// Labels of every open window.
export const listWindows = () => invoke('window|list');
