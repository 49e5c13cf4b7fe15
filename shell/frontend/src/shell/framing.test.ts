import { describe, expect, it } from 'vitest';
import { framedByAnotherOrigin } from './framing';

type Frame = { parent: Frame; location: { origin: string } };

// A window chain from the page up to its top: each entry an origin, or null for
// a window whose location cannot be read (another origin's, as the engine has it).
function chain(...origins: Array<string | null>): Window {
  const frames: Frame[] = origins.map((origin) => {
    const frame = {} as Frame;
    Object.defineProperty(frame, 'location', {
      get() {
        if (origin === null) throw new DOMException('Blocked a frame with origin', 'SecurityError');
        return { origin };
      },
    });
    return frame;
  });
  frames.forEach((frame, i) => (frame.parent = frames[i + 1] ?? frame));
  return frames[0] as unknown as Window;
}

describe('framedByAnotherOrigin', () => {
  it.each([
    ['the top page', chain('vornw://localhost'), false],
    ['framed by the front end itself', chain('vornw://localhost', 'vornw://localhost'), false],
    ['framed by an unreadable page', chain('vornw://localhost', null), true],
    ['framed by a readable page of another origin', chain('vornw://localhost', 'http://evil.example'), true],
    ['the front end above a foreign page above it', chain('vornw://localhost', null, 'vornw://localhost'), true],
  ])('%s', (_name, view, framed) => {
    expect(framedByAnotherOrigin(view)).toBe(framed);
  });
});
