import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../../test/fake-host/fake-host';
import { BUILT_IN_BACKGROUND, cssUrl, probeImage, resetLoginBackgroundForTests, shownBackground, startLoginBackground, urlKind } from './login-background';

// Images in jsdom never load: the test decides each outcome.
let imageOutcome: 'load' | 'error' | 'never' = 'load';
class FakeImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  naturalWidth = 1920;
  naturalHeight = 1080;
  set src(_url: string) {
    setTimeout(() => {
      if (imageOutcome === 'load') this.onload?.();
      if (imageOutcome === 'error') this.onerror?.();
    }, 5);
  }
}

let fake: FakeHost;
const entries = () => fake.calls.filter((c) => c.name === 'diagnostics_write_log').map((c) => c.args.request as { level: string; category: string; message: string; details: Record<string, unknown> });

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('Image', FakeImage);
  resetLoginBackgroundForTests();
  imageOutcome = 'load';
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__VORNW_HOST__;
});

function install(reply: unknown, reject?: string) {
  fake = createFakeHost(reject ? { rejections: { login_background_resolve: reject } } : { replies: { login_background_resolve: reply } });
  window.__VORNW_HOST__ = fake.host;
}

const result = (data_url: string) => ({ data_url, source_url: 'https://cdn.vorncdn.com/bg.png', source: 'remote', cache_path: '/c/bg.png', cached_at_unix_secs: 1, expires_at_unix_secs: 7201 });

describe('the login background', () => {
  it('applies a picture that loads, then skips the same one on the next mount', async () => {
    install(result('data:image/png;base64,AAAA'));
    const apply = vi.fn();
    startLoginBackground(apply);
    await vi.advanceTimersByTimeAsync(50);
    expect(apply).toHaveBeenCalledWith('url("data:image/png;base64,AAAA")');
    expect(shownBackground()).toBe('data:image/png;base64,AAAA');
    expect(entries().find((e) => e.message === '背景图已应用到登录页。')?.details).toMatchObject({ css_var: '--auth-login-bg', replaced_default: true, background_url: 'https://cdn.vorncdn.com/bg.png' });
    const again = vi.fn();
    startLoginBackground(again);
    await vi.advanceTimersByTimeAsync(50);
    expect(again).not.toHaveBeenCalled();
    expect(entries().some((e) => e.message === '配置与首屏已呈现的背景一致，跳过重绘（无闪烁）。')).toBe(true);
  });

  it.each([
    ['error', 'onerror（服务器 404 / CSP img-src 未放行该域名 / 文件损坏）', 50],
    ['never', 'timeout 10s', 10_000],
  ] as const)('keeps the shown picture when the probe ends in %s', async (outcome, reason, wait) => {
    imageOutcome = outcome;
    install(result('data:image/png;base64,BROKEN'));
    const apply = vi.fn();
    startLoginBackground(apply);
    await vi.advanceTimersByTimeAsync(wait - 1);
    if (outcome === 'never') expect(entries().some((e) => e.category === 'login.background.image')).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(apply).not.toHaveBeenCalled();
    expect(shownBackground()).toBe(BUILT_IN_BACKGROUND);
    expect(entries().find((e) => e.category === 'login.background.image')).toMatchObject({ level: 'error', details: { reason, url_kind: 'remote:cdn.vorncdn.com' } });
    expect(entries().at(-1)).toMatchObject({ level: 'error', category: 'login.background.apply', message: '背景图不可加载，保留当前背景不做替换。' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps the built-in picture when the shell refuses, with one warning', async () => {
    install(undefined, '登录背景配置缺少 backgroundUrl。');
    const apply = vi.fn();
    startLoginBackground(apply);
    await vi.advanceTimersByTimeAsync(50);
    expect(apply).not.toHaveBeenCalled();
    expect(entries().filter((e) => e.level !== 'info')).toEqual([
      expect.objectContaining({ level: 'warning', message: '登录背景缓存不可用，保留内置默认图。', details: { error: '登录背景配置缺少 backgroundUrl。' } }),
    ]);
  });

  it('applies nothing after the page has gone', async () => {
    install(result('data:image/png;base64,LATE'));
    const apply = vi.fn();
    const cancel = startLoginBackground(apply);
    await vi.advanceTimersByTimeAsync(1);
    cancel();
    await vi.advanceTimersByTimeAsync(50);
    expect(apply).not.toHaveBeenCalled();
    expect(shownBackground()).toBe(BUILT_IN_BACKGROUND);
  });

  it('the first outcome wins and the timer is cancelled', async () => {
    imageOutcome = 'load';
    const outcome = probeImage('x', 10_000);
    await vi.advanceTimersByTimeAsync(5);
    await expect(outcome).resolves.toEqual({ ok: true, width: 1920, height: 1080 });
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['https://cdn.example.com/a.png', 'remote:cdn.example.com'],
    ['http://[bad', 'remote:unparsable'],
    ['data:image/png;base64,AA', 'local:客户端内置资源（换图需同时替换安装包内文件）'],
  ])('kind of %s', (url, kind) => expect(urlKind(url)).toBe(kind));

  it('quotes the address for the style variable', () => {
    expect(cssUrl('a"b\\c')).toBe('url("a\\"b\\\\c")');
  });
});
