// Every move between the front end's routes replaces the page's one entry of
// the session history instead of adding one. Frames share the window's
// session history: with no entry of the front end's own to step back to, a
// frame's `history.back()` never moves the front end to another route, while
// the page's address still names the route it shows.
export function installReplaceOnlyHistory(): void {
  if (typeof window === 'undefined' || !window.history) return;
  const history = window.history;
  const replace = history.replaceState;
  history.pushState = function pushState(this: History, data: unknown, unused: string, url?: string | URL | null) {
    replace.call(this, data, unused, url);
  };
}

// Before the router (and the file log, which wraps the history's methods) takes the history.
installReplaceOnlyHistory();
