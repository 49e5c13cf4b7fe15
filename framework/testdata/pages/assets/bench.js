// Runs `n` sequential command round trips, then `n` raw script-message echoes.
// The host times both from the arrival of each call.
window.__runBench = async (n) => {
  const host = window.__VORNW_HOST__;
  const raw = window.webkit.messageHandlers.rawecho;
  for (let i = 0; i < n; i++) await host.invoke('echo', { value: i });
  for (let i = 0; i < n; i++) await raw.postMessage(i);
  return n;
};
window.__ready = true;
