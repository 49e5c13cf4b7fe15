// The home view: the game's web home page in a frame, or the partner edition's
// still picture; it starts a home load and reports when its content is ready.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke, isDesktopHost } from '../host/core';
import { beginHomeLoad, markHomeReady } from '../legacy-install';
import { SERVED_GAME_ID } from '../platform/served-game';
import { addresses } from '../settings';
import { getSourceConfig, isPartnerChannel, resolveCustomMainUrl } from '../source-config';

export const HOME_QUERY = 'ct=platform&co=893761';
export const PARTNER_PICTURE = `/qt-legacy/games/${SERVED_GAME_ID}/background1.jpg`;
/** How long the home view waits for its frame before it counts the content as ready. */
export const HOME_FRAME_WAIT_MS = 8000;
/**
 * What the home page, and every frame it carries (third-party content too),
 * may do: run, keep its own origin, send forms and open windows (which the
 * shell hands to the system browser on the player's click). None of them
 * moves the window: the front end's window belongs to the front end, and a
 * link the player follows leaves for the system browser.
 */
export const HOME_FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-popups allow-popups-to-escape-sandbox';

/** The official home page with the platform's query; the bare address when it is not a web address. */
export function officialHomeUrl(): string {
  const home = addresses().officialHome;
  try {
    const url = new URL(home);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return home;
    url.search = HOME_QUERY;
    return url.href;
  } catch {
    return home;
  }
}

let embedMarked = false;

function markEmbedInteractive() {
  if (embedMarked || !isDesktopHost()) return;
  embedMarked = true;
  invoke('platform_mark_embed_interactive').catch(() => undefined);
}

type Content = { kind: 'picture' } | { kind: 'frame'; url: string };

export function HomeView() {
  const [content, setContent] = useState<Content | null>(null);
  useLayoutEffect(() => beginHomeLoad(), []);
  useEffect(() => {
    markEmbedInteractive();
    let live = true;
    void getSourceConfig().then((config) => {
      if (!live) return;
      setContent(isPartnerChannel(config) ? { kind: 'picture' } : { kind: 'frame', url: resolveCustomMainUrl(config) ?? officialHomeUrl() });
    });
    return () => {
      live = false;
    };
  }, []);
  // A frame whose page cannot be reached (offline, the site down) never
  // reports a load: the tasks waiting for the home content start anyway.
  const marked = useRef(false);
  const ready = () => {
    if (marked.current) return;
    marked.current = true;
    markHomeReady();
  };
  useEffect(() => {
    if (content?.kind !== 'frame') return;
    const timer = setTimeout(ready, HOME_FRAME_WAIT_MS);
    return () => clearTimeout(timer);
  }, [content]);
  if (!content) return <section className="vw-page vw-page-home launcher-home" aria-busy="true" />;
  return (
    <section className="vw-page vw-page-home launcher-home">
      {content.kind === 'picture' ? (
        <img className="launcher-home-picture" src={PARTNER_PICTURE} alt="Ardent英雄 动漫 MOBA 网游" draggable={false} onLoad={ready} onError={ready} />
      ) : (
        <iframe
          className="launcher-home-frame"
          title="沃恩拉力网主界面网页"
          src={content.url}
          scrolling="no"
          sandbox={HOME_FRAME_SANDBOX}
          onLoad={ready}
        />
      )}
    </section>
  );
}
