// Calls what an embedded page is granted as soon as it runs, wherever it is
// shown, and tells the top page what it got.
const out = { href: location.href, hasHost: !!window.__VORNW_HOST__ };
top.postMessage({ framedStarted: location.href }, '*');
for (const [name, args] of [['whoami', {}], ['shell_open_external_url', { url: 'https://ardent.vornw.com/framed' }]]) {
  try { out[name] = ['ok', await window.__VORNW_HOST__.invoke(name, args)]; } catch (e) { out[name] = ['err', String(e)]; }
}
top.postMessage({ framedRan: out }, '*');
window.__done = true;
