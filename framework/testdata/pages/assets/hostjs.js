import { getCurrentWindow, invoke, isDesktopHost, listen, once } from './host.js';

// Exercises the page-side module; the test reads window.__hostjs.
(async () => {
  const out = { isHost: isDesktopHost(), got: [] };
  const win = getCurrentWindow();
  out.label = win.label;
  out.echo = await invoke('echo', { value: 'x' });
  await win.setSize(600, 300);
  out.size = await win.innerSize();
  const stop = await listen('test:page', (e) => out.got.push(['listen', e.payload]));
  await once('test:page', (e) => out.got.push(['once', e.payload]));
  try { await win.maximize(); } catch (e) { out.refused = e; }
  window.__stop = stop;
  window.__hostjs = out;
})();
