// Work that runs before the program quits: every hook at once, failures ignored.

export type BeforeQuitHook = () => unknown | Promise<unknown>;

const hooks = new Set<BeforeQuitHook>();

/** Registers `hook`; the returned function removes it. */
export function registerBeforeQuitHook(hook: BeforeQuitHook): () => void {
  hooks.add(hook);
  return () => void hooks.delete(hook);
}

export async function runBeforeQuitHooks(): Promise<void> {
  await Promise.allSettled([...hooks].map(async (hook) => hook()));
}
