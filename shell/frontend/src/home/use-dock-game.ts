// The dock's game: the one kept in the page's storage (the served game by
// default), and whether answers for it still count.
import { useEffect, useRef, useState } from 'react';
import { SERVED_GAME_ID } from '../platform/served-game';
import type { Alive } from './dock-support';

export const DOCK_GAME_KEY = 'vornw-platform-next.launcher.control-dock-game.v1';

function storedGameId(): string {
  try {
    return localStorage.getItem(DOCK_GAME_KEY)?.trim() || SERVED_GAME_ID;
  } catch {
    return SERVED_GAME_ID;
  }
}

export function useDockGame(): { gameId: string; alive: Alive } {
  const [gameId] = useState(storedGameId);

  useEffect(() => {
    try {
      localStorage.setItem(DOCK_GAME_KEY, gameId);
    } catch {
      // The dock keeps its game for this page only.
    }
  }, [gameId]);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, [gameId]);

  return { gameId, alive };
}
