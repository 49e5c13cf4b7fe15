// A stand-in of the front end for the shell's end-to-end tests. The test
// names the scenario in source.cfg (CustomMainUrl) and its loopback peer's
// port (CustomUrl); the page reports its steps through the shell's log.
const host = window.__VORNW_HOST__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function note(message, details) {
  return host
    .invoke('diagnostics_write_log', { request: { category: 'e2e.page', message, details: details ?? null } })
    .catch((error) => beacon(`note-failed:${message}:${error}`));
}

// Frames may load any http address: the loopback peer sees what the page could not log.
let peerPort = '9';
function beacon(text) {
  const frame = document.createElement('iframe');
  frame.src = `http://127.0.0.1:${peerPort}/beacon?${encodeURIComponent(text)}`;
  document.body.appendChild(frame);
}

// The interaction guard, seen from the page: which events it cancels.
function checkGuard() {
  const input = document.createElement('input');
  document.body.appendChild(input);
  const key = (init, target = document.body) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const plain = (type, target) => {
    const event = new Event(type, { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  return {
    f5: key({ key: 'F5' }),
    f12: key({ key: 'F12' }),
    ctrl_r: key({ key: 'r', ctrlKey: true }),
    ctrl_p: key({ key: 'p', ctrlKey: true }),
    ctrl_0: key({ key: '0', ctrlKey: true }),
    ctrl_shift_i: key({ key: 'I', ctrlKey: true, shiftKey: true }),
    alt_left: key({ key: 'ArrowLeft', altKey: true }),
    ctrl_a_body: key({ key: 'a', ctrlKey: true }),
    ctrl_a_input: key({ key: 'a', ctrlKey: true }, input),
    ctrl_c: key({ key: 'c', ctrlKey: true }),
    letter: key({ key: 'x' }),
    contextmenu: plain('contextmenu', document.body),
    selectstart_body: plain('selectstart', document.body),
    selectstart_input: plain('selectstart', input),
    dragstart: plain('dragstart', document.body),
    style: !!document.getElementById('__vornwInteractionGuardStyle'),
  };
}

async function main() {
  const config = await host.invoke('source_config_get');
  const scenario = config.custom_main_url;
  const port = new URL(config.custom_url || 'http://127.0.0.1:9').port;
  peerPort = port;
  if (scenario === 'stay-hidden') {
    // A page that never shows its window: the shell's follow-up does.
    await note('hidden');
    return;
  }
  await host.invoke('window|show');

  if (scenario === 'answer-quit') {
    await host.listen('vornw:tray-quit-requested', () => {
      note('quit requested').then(() => host.invoke('tray_quit_application'));
    });
  } else if (scenario === 'ignore-quit') {
    await host.listen('vornw:tray-quit-requested', () => {
      note('quit requested');
    });
  } else if (scenario === 'navigate') {
    // Refused first (the page stays), then one allowed navigation. What the
    // page reports after a navigation goes to the peer.
    for (const target of ['http://vornw.com:PORT/bare', 'http://shop.vornw.net:PORT/other', 'http://example.org:PORT/x']) {
      location.href = target.replace('PORT', port);
      await sleep(500);
    }
    beacon('still here');
    await sleep(300);
    location.href = `http://game.vornw.com:${port}/allowed`;
    return;
  } else if (scenario === 'page-script') {
    await note('guard', checkGuard());
    // A window.open of the top frame goes to the browser and gives null.
    const opened = window.open('https://act.vornw.com/top-open');
    // A cross-origin frame hands its link and its window.open to the top frame.
    // It covers the window, so that the player's click lands on its link.
    const frame = document.createElement('iframe');
    frame.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0';
    frame.src = `http://game.vornw.com:${port}/linkframe`;
    document.body.appendChild(frame);
    await note('opened', { top_open_result: opened === null ? 'null' : typeof opened });
    return;
  } else if (scenario === 'telemetry') {
    // The six telemetry commands of the running shell, and the flush announced to the page.
    await host.listen('telemetry:flushed', (event) => note('flushed', event.payload ?? event));
    const replies = {};
    const request = { app_id: '82', channel: 'vorn_platform_82', client_version: '0.1.0', session_id: 's-e2e' };
    replies.init = await host.invoke('telemetry_init', { request });
    replies.super = await host.invoke('telemetry_set_super_properties', { request: { properties: { a: 1 } } });
    replies.login = await host.invoke('telemetry_login', { request: { account_id: 'player' } });
    replies.account = await host.invoke('telemetry_set_account_properties', { request: { properties: { vip: 1 } } });
    replies.track = await host.invoke('telemetry_track', { request: { event: 'e2e_event' } });
    replies.bad = await host.invoke('telemetry_track', { request: {} }).catch((error) => String(error));
    replies.flush = await host.invoke('telemetry_flush', { request: { reason: 'e2e' } });
    await note('telemetry replies', replies);
    return;
  } else if (scenario === 'host-contract') {
    // The front end's host-contract cases, which its fake host answers too.
    const [{ runHostContract }, { default: contract }] = await Promise.all([
      import('./host-contract/run-cases.js'),
      import('./host-contract/cases.js'),
    ]);
    const results = await runHostContract(host, contract.cases);
    await note('host contract', { results: results.map((r) => ({ name: r.name, ok: r.ok, got: JSON.stringify(r.got) })) });
    return;
  } else if (scenario === 'download') {
    // A login window whose page asks for two downloads without the player.
    await host.invoke('sns_login_open_window', {
      label: 'sns-login-e2e',
      url: `http://127.0.0.1:${port}/download-page`,
      title: 'download',
      width: 400,
      height: 300,
    });
    await note('login window opened');
    return;
  } else if (scenario === 'embed-interactive') {
    await host.invoke('platform_mark_embed_interactive');
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    frame.src = `http://game.vornw.com:${port}/frame`;
    document.body.appendChild(frame);
    await loaded;
    // Without the player's click the page's own navigation opens nothing;
    // on a click it leaves for the browser.
    location.href = `http://game.vornw.com:${port}/unclicked`;
    await sleep(1000);
    document.addEventListener('click', () => {
      location.href = `http://game.vornw.com:${port}/top`;
    });
    await note('armed');
    await sleep(1000);
    beacon('still here');
    return;
  }
  await note('ready');
}

main().catch((error) => note('page failed', { error: String(error) }));
