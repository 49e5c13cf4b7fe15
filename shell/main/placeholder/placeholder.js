// The page shown until the front end is embedded: it reveals the window in the
// sign-in layout and answers the tray's quit request.
const host = window.__VORNW_HOST__;

async function start() {
  if (!host) return;
  host.listen('vornw:tray-quit-requested', () => {
    host.invoke('tray_quit_application').catch(() => {});
  }).catch(() => {});
  await host.invoke('apply_main_window_profile', { profile: 'login' }).catch(() => {});
  await host.invoke('window|show').catch(() => {});
  await host.invoke('window|set_focus').catch(() => {});
}

start();
