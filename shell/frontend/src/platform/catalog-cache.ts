// Catalog answers kept for the page, and the table that lets concurrent reads
// of one key share one command call.

export interface GamesQuery {
  page?: number;
  page_size?: number;
  keyword?: string;
  recommended_only?: boolean;
}

/** The cache key of a games query: its fields in one order, with defaults. */
export function gamesQueryKey(query: GamesQuery = {}): string {
  return JSON.stringify({
    page: query.page,
    page_size: query.page_size,
    keyword: query.keyword ?? '',
    recommended_only: query.recommended_only ?? false,
  });
}

/** The in-flight key of a games query. */
export function gamesFlightKey(query: GamesQuery = {}): string {
  const text = (value: unknown) => (value === undefined || value === null ? '' : String(value));
  return `games:${text(query.page)}:${text(query.page_size)}:${text(query.keyword)}:${query.recommended_only ?? false}`;
}

export class CatalogCache<GamesList = unknown, Detail = unknown, Servers = unknown> {
  private games = new Map<string, GamesList>();
  private latest: GamesList | undefined;
  private details = new Map<string, Detail>();
  private servers = new Map<string, { value: Servers; savedAt: number }>();

  getGames(query?: GamesQuery) { return this.games.get(gamesQueryKey(query)); }
  saveGames(query: GamesQuery | undefined, list: GamesList) {
    this.games.set(gamesQueryKey(query), list);
    this.latest = list;
  }
  getLatestGamesList() { return this.latest; }
  getDetail(gameId: string) { return this.details.get(gameId); }
  saveDetail(gameId: string, detail: Detail) { this.details.set(gameId, detail); }
  getServers(gameId: string) { return this.servers.get(gameId)?.value; }
  saveServers(gameId: string, value: Servers, savedAt = Date.now()) { this.servers.set(gameId, { value, savedAt }); }
  getServersSavedAt(gameId: string) { return this.servers.get(gameId)?.savedAt; }
  clear() {
    this.games.clear();
    this.latest = undefined;
    this.details.clear();
    this.servers.clear();
  }
  clearServers(gameId?: string) {
    if (gameId === undefined) this.servers.clear();
    else this.servers.delete(gameId);
  }
}

/** Running keyed requests: a second request of a running key gets the same promise. */
export class InFlight {
  private readonly running = new Map<string, Promise<unknown>>();

  run<T>(key: string, start: () => Promise<T>): Promise<T> {
    const pending = this.running.get(key);
    if (pending) return pending as Promise<T>;
    const promise = start().finally(() => {
      if (this.running.get(key) === promise) this.running.delete(key);
    });
    this.running.set(key, promise);
    return promise;
  }

  has(key: string): boolean {
    return this.running.has(key);
  }
}
