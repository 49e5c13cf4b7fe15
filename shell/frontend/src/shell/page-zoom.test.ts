import { describe, expect, it } from 'vitest';
import { profileZoom } from './page-zoom';

describe('the zoom the shell draws a profile at', () => {
  it.each([
    ['shell', 1920, 1080, 1],
    ['shell', 1366, 768, 752 / 952],
    ['shell', 1024, 768, 1008 / 1440],
    ['login', 1024, 768, 1],
    ['login', 800, 600, 784 / 900],
    ['shell', 100, 100, 320 / 1440],
    ['shell', Number.NaN, 768, 752 / 952],
  ] as const)('%s on %d×%d: %f', (profile, width, height, zoom) => {
    expect(profileZoom(profile, width, height)).toBeCloseTo(zoom, 6);
  });
});
