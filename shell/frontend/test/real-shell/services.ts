// The loopback double of the remote services (testkit/services) for the real
// shell: started with a scenario, its ports read back, its journal parsed.
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { exitCode, waitUntil } from './sandbox';

export interface JournalEntry {
  service: string;
  method: string;
  path: string;
  sub_path?: string;
  body?: string;
  problems?: string[];
  query?: Record<string, string>;
}

export class ServicesDouble {
  readonly root = mkdtempSync('/tmp/vornw-frontend-services-');
  private child: ChildProcess | null = null;
  private ports: { http: number; https: number } | null = null;

  constructor(
    private readonly exe: string,
    private readonly scenario: Record<string, unknown>,
  ) {
    chmodSync(this.root, 0o755);
    mkdirSync(join(this.root, 'tls'));
  }

  async start(): Promise<this> {
    const file = (name: string) => join(this.root, name);
    writeFileSync(file('scenario.json'), JSON.stringify(this.scenario));
    this.child = spawn(
      this.exe,
      ['--journal', file('journal.jsonl'), '--ports', file('ports.json'), '--tls-dir', file('tls'), '--scenario', file('scenario.json')],
      { stdio: 'ignore' },
    );
    this.ports = await waitUntil(
      () => {
        if (this.child?.exitCode !== null) throw new Error(`vornw-services ended with ${this.child?.exitCode}`);
        if (!existsSync(file('ports.json'))) return undefined;
        try {
          return JSON.parse(readFileSync(file('ports.json'), 'utf8')) as { http: number; https: number };
        } catch {
          return undefined;
        }
      },
      30_000,
      'the services double’s ports',
    );
    return this;
  }

  /** An address on the plain listener (the shell allows plain HTTP to the loopback). */
  httpUrl(path: string): string {
    if (!this.ports) throw new Error('the services double is not started');
    return `http://127.0.0.1:${this.ports.http}${path}`;
  }

  journal(): JournalEntry[] {
    const file = join(this.root, 'journal.jsonl');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8')
      .split('\n')
      .flatMap((line) => {
        try {
          return line.trim() ? [JSON.parse(line) as JournalEntry] : [];
        } catch {
          return [];
        }
      });
  }

  requests(service: string, subPath: string): JournalEntry[] {
    return this.journal().filter((e) => e.service === service && e.sub_path === subPath);
  }

  async dispose(): Promise<void> {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await exitCode(this.child, 5000);
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

/** The account SDK's settings of the shell, pointed at the double's account service. */
export function accountSdkSettings(services: ServicesDouble, keys: { merchant_id: string; signing_key: string; role_query_key: string }): Record<string, string> {
  const base = services.httpUrl('/account/');
  return {
    VORNW_SDK_MERCHANT_ID: keys.merchant_id,
    VORNW_SDK_SIGNING_KEY: keys.signing_key,
    VORNW_SDK_ROLE_QUERY_KEY: keys.role_query_key,
    VORNW_SDK_BASE_URL: base,
    VORNW_SDK_ROLE_QUERY_BASE_URL: base,
    VORNW_SDK_PAGES_BASE_URL: base,
  };
}
