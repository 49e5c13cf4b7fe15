// In the shell the page reveals its window, as the front end does.
const host = window.__VORNW_HOST__;
if (host) host.invoke('window|show').catch(() => {});
