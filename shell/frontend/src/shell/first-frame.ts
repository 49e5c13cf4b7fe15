// The first painted frame of the page's first view. Start-up work whose
// answers that view does not show waits for it, so that it does not hold the
// frame up; ask from an effect of the first commit, so that the next frame is
// the one that draws the view.

/** Time after which the work runs anyway: a hidden window draws no frames. */
export const FIRST_FRAME_FALLBACK_MS = 250;

let firstFrame: Promise<void> | null = null;

/** Resolves in a task after the next frame (the first call's), or after the fallback time. */
export function afterFirstFrame(): Promise<void> {
  firstFrame ??= new Promise<void>((resolve) => {
    const done = () => resolve();
    // A task queued from a frame callback runs once that frame has been drawn.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(done, 0));
    setTimeout(done, FIRST_FRAME_FALLBACK_MS);
  });
  return firstFrame;
}
