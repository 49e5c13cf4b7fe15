// The source configuration of the installation (source.cfg), read once per
// page from the shell; the built-in defaults stand where it cannot be read.
import { invoke, isDesktopHost } from './host/core';
import type { SourceConfig } from './platform/records';

export type { SourceConfig } from './platform/records';

export const DEFAULT_SOURCE_CONFIG: Readonly<SourceConfig> = Object.freeze({
  exists: false,
  path: '',
  inner_source: 'vorn',
  ct: 'platform',
  co: '893761',
  login_type: '30',
  param_format: 'HOST=%s PARAM1=%s SERVER=%s',
  source_name: 'VORN',
  source_type: '',
  app_key: '',
  union_id: '',
  netbar: '0',
  custom_url: '',
  custom_main_url: '',
});

let pending: Promise<SourceConfig> | null = null;

export function getSourceConfig(): Promise<SourceConfig> {
  if (!isDesktopHost()) return Promise.resolve({ ...DEFAULT_SOURCE_CONFIG });
  pending ??= invoke('source_config_get').catch((error) => {
    console.warn('[source-config] failed to read source.cfg; using legacy defaults', error);
    return { ...DEFAULT_SOURCE_CONFIG };
  });
  return pending;
}

/** The custom main page of a "VornLogin" installation, when it is a web address. */
export function resolveCustomMainUrl(config: Pick<SourceConfig, 'source_type' | 'custom_main_url'>): string | undefined {
  if (config.source_type !== 'VornLogin') return undefined;
  const text = (config.custom_main_url ?? '').trim();
  if (!text) return undefined;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : undefined;
  } catch {
    return undefined;
  }
}

const PARTNER_CODE = 'pebble';

/** True when the source type names the partner portal (trimmed, any case). */
export function isPartnerChannel(config: Pick<SourceConfig, 'source_type'>): boolean {
  return (config.source_type ?? '').trim().toLowerCase() === PARTNER_CODE;
}

export function resetSourceConfigForTests(): void {
  pending = null;
}
