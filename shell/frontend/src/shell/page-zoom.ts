// The shell fits the main window to its screen and draws the page smaller by
// the same factor, the page keeping the layout size of its window profile.
// The page works the factor out from the screen it is on, as the shell does,
// and keeps it in the root element's `--vw-page-zoom`, so that its smallest
// texts can grow by what the zoom takes from them (`--vw-text-min`).

export type ZoomProfile = 'login' | 'shell';

const PROFILE_SIZES: Record<ZoomProfile, [number, number]> = { login: [900, 500], shell: [1440, 952] };
const MARGIN = 16;

/** The factor the shell draws `profile` at on a screen of `width` × `height` logical pixels. */
export function profileZoom(profile: ZoomProfile, width: number, height: number): number {
  const [w, h] = PROFILE_SIZES[profile];
  const across = Math.max(width - MARGIN, 320) / w;
  const down = Math.max(height - MARGIN, 240) / h;
  const ratio = Number.isNaN(across) ? down : Math.min(across, down);
  return Number.isFinite(ratio) && ratio > 0 ? Math.min(ratio, 1) : 1;
}

let current: ZoomProfile | null = null;

function apply(): void {
  if (!current || typeof document === 'undefined') return;
  const zoom = profileZoom(current, window.screen?.width ?? NaN, window.screen?.height ?? NaN);
  document.documentElement.style.setProperty('--vw-page-zoom', String(zoom));
}

/** Keeps `--vw-page-zoom` for the window profile in use, also when the window or its screen changes. */
export function followPageZoom(profile: ZoomProfile): void {
  if (current === null && typeof window !== 'undefined') window.addEventListener('resize', apply);
  current = profile;
  apply();
}
