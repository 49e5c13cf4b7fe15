// The content-security policy that the shell sends with its embedded pages,
// read from the file the shell's build writes, and the script hashes of a
// build folder computed here on their own, to check the shell's.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

function scriptFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return scriptFiles(p);
    return /\.(m?js)$/.test(name) ? [p] : [];
  });
}

/** `'sha256-…'` sources of every script file under `distDir`, sorted. */
export function scriptHashes(distDir: string): string[] {
  return scriptFiles(distDir)
    .map((f) => `'sha256-${createHash('sha256').update(readFileSync(f)).digest('base64')}'`)
    .sort();
}

/**
 * The policy header the shell sends with its embedded pages, as its build
 * wrote it (VORNW_RELEASE_POLICY, set by CTest for the build folder whose
 * pages VORNW_FRONTEND_DIST_DIR names).
 */
export function shellPolicy(): string {
  const file = process.env.VORNW_RELEASE_POLICY;
  if (!file) throw new Error('VORNW_RELEASE_POLICY is not set: run this test through CTest after the shell build');
  return readFileSync(file, 'utf8').trim();
}

/** The sources of one directive of a policy header. */
export function directive(policy: string, name: string): string[] {
  for (const part of policy.split(';')) {
    const [head, ...sources] = part.trim().split(/\s+/);
    if (head === name) return sources;
  }
  return [];
}
