import { describe, expect, it } from 'vitest';
import { installReplaceOnlyHistory } from './replace-history';

describe('replace-only history', () => {
  it('moves the address without adding an entry a frame could step back to', () => {
    installReplaceOnlyHistory();
    const before = window.history.length;
    window.history.pushState(null, '', '/login');
    window.history.pushState({ idx: 1 }, '', '/home?x=1');
    expect(window.location.pathname + window.location.search).toBe('/home?x=1');
    expect(window.history.state).toEqual({ idx: 1 });
    expect(window.history.length).toBe(before);
  });
});
