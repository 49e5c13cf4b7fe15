import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../test/fake-host/install';
import { DEFAULT_SOURCE_CONFIG, getSourceConfig, resetSourceConfigForTests, resolveCustomMainUrl } from './source-config';

afterEach(() => {
  removeFakeHost();
  resetSourceConfigForTests();
});

describe('source configuration', () => {
  it('asks the shell once per page', async () => {
    const fake = installFakeHost();
    await Promise.all([getSourceConfig(), getSourceConfig()]);
    await getSourceConfig();
    expect(fake.calls.filter((c) => c.name === 'source_config_get')).toHaveLength(1);
  });

  it('falls back to the defaults with a warning when the shell fails', async () => {
    installFakeHost({ rejections: { source_config_get: '读取 source.cfg 失败。' } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(getSourceConfig()).resolves.toEqual(DEFAULT_SOURCE_CONFIG);
    expect(warn.mock.calls[0][0]).toBe('[source-config] failed to read source.cfg; using legacy defaults');
  });

  it.each([
    ['VornLogin', ' https://Main.Example/path ', 'https://main.example/path'],
    ['VornLogin', 'http://a.example', 'http://a.example/'],
    ['VornLogin', 'ftp://a.example', undefined],
    ['VornLogin', 'not a url', undefined],
    ['VornLogin', '', undefined],
    ['vornlogin', 'https://a.example', undefined],
    ['', 'https://a.example', undefined],
  ])('source type %j with %j gives %j', (source_type, custom_main_url, url) => {
    expect(resolveCustomMainUrl({ source_type, custom_main_url })).toBe(url);
  });
});
