import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { HOME_READY_EVENT } from '../legacy-install/legacy-install-events';
import { resetSourceConfigForTests } from '../source-config';
import { HOME_FRAME_WAIT_MS, HomeView } from './home-view';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetSourceConfigForTests();
});

describe('HomeView', () => {
  it.each([
    ['the frame loads', true, 1],
    ['the frame never loads', false, 1],
  ])('reports the home content ready once when %s', async (_name, loads, expected) => {
    vi.useFakeTimers();
    const seen: Event[] = [];
    const listen = (event: Event) => seen.push(event);
    window.addEventListener(HOME_READY_EVENT, listen);
    const view = render(<HomeView />);
    await act(async () => {
      await Promise.resolve();
    });
    const frame = view.container.querySelector('iframe');
    expect(frame).not.toBeNull();
    if (loads) frame!.dispatchEvent(new Event('load'));
    await act(async () => {
      vi.advanceTimersByTime(HOME_FRAME_WAIT_MS + 1);
    });
    window.removeEventListener(HOME_READY_EVENT, listen);
    expect(seen).toHaveLength(expected);
  });
});
