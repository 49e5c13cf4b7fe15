// The content-security policy that the shell sends with its embedded pages,
// built the same way from a build folder: 'self' plus the SHA-256 hash of each
// script file. Remote hosts are settings of the shell's build; the defaults
// here only keep the directive list complete.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

export interface PolicyHosts {
  /** Patterns such as "https://*.cdn.example"; images, connections and frames. */
  img: string[];
  connect: string[];
}

const DEFAULT_HOSTS: PolicyHosts = { img: [], connect: [] };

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

export function releasePolicy(distDir: string, hosts: PolicyHosts = DEFAULT_HOSTS): string {
  const directives: Array<[string, string[]]> = [
    ['default-src', ["'self'"]],
    ['script-src', ["'self'", ...scriptHashes(distDir)]],
    ['style-src', ["'self'", "'unsafe-inline'"]],
    ['img-src', ["'self'", 'data:', ...hosts.img]],
    ['font-src', ["'self'", 'data:']],
    ['connect-src', ["'self'", ...hosts.connect]],
    ['frame-src', ["'self'", 'http:', 'https:']],
    ['media-src', ["'self'", 'data:']],
    ['object-src', ["'none'"]],
    ['base-uri', ["'self'"]],
    ['form-action', ["'self'"]],
  ];
  return directives.map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
}
