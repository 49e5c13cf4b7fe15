// The sign-in page's background: asked of the shell once per mount, probed
// off screen, and only then put in place of the picture shown, so that a
// broken remote picture never blanks the page and an unchanged one is not
// drawn again.
import { invoke } from '../host/core';
import type { LoginBackgroundResult } from '../platform/records';
import { writeFileLog } from '../diagnostics/file-log';
import { addresses } from '../settings';

export const BUILT_IN_BACKGROUND = '/login-legacy/bg_login.jpg';
export const PROBE_TIMEOUT_MS = 10_000;
export const BACKGROUND_CSS_VAR = '--auth-login-bg';

const CATEGORY = 'login.background.apply';
const LOCAL_KIND = 'local:客户端内置资源（换图需同时替换安装包内文件）';

// The picture shown, kept for the page so that it survives remounts.
let shown = BUILT_IN_BACKGROUND;

export function shownBackground(): string {
  return shown;
}

export function resetLoginBackgroundForTests(): void {
  shown = BUILT_IN_BACKGROUND;
}

export function backgroundConfigUrl(): string {
  return `${addresses().remoteConfig.replace(/\/+$/, '')}/config/login-backgrounds.json`;
}

/** A CSS `url("…")` value; quotes, backslashes and line breaks are escaped. */
export function cssUrl(url: string): string {
  return `url("${url.replace(/[\\"]/g, (c) => `\\${c}`).replace(/[\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}")`;
}

function isRemote(url: string): boolean {
  return /^https?:/i.test(url);
}

export function urlKind(url: string): string {
  if (!isRemote(url)) return LOCAL_KIND;
  try {
    return `remote:${new URL(url).host}`;
  } catch {
    return 'remote:unparsable';
  }
}

type ProbeOutcome = { ok: true; width: number; height: number } | { ok: false; reason: 'error' | 'timeout' };

/** Loads `url` off screen: the first of loaded, error and the time limit. */
export function probeImage(url: string, timeoutMs = PROBE_TIMEOUT_MS): Promise<ProbeOutcome> {
  return new Promise((resolve) => {
    const image = new Image();
    let done = false;
    const finish = (outcome: ProbeOutcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      image.onload = null;
      image.onerror = null;
      resolve(outcome);
    };
    const timer = setTimeout(() => finish({ ok: false, reason: 'timeout' }), timeoutMs);
    image.onload = () => finish({ ok: true, width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => finish({ ok: false, reason: 'error' });
    image.src = url;
  });
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Resolves and probes the background; `apply` gets the CSS value when the
 * picture loads. Returns the cancel function for an unmount: after it nothing
 * is applied.
 */
export function startLoginBackground(apply: (cssValue: string) => void): () => void {
  let live = true;
  void (async () => {
    let result: LoginBackgroundResult;
    try {
      result = await invoke('login_background_resolve', { configUrl: backgroundConfigUrl() });
    } catch (error) {
      void writeFileLog('warning', CATEGORY, '登录背景缓存不可用，保留内置默认图。', { error: errorText(error) });
      return;
    }
    void writeFileLog('info', 'login.background.resolve', '登录背景已从主程序缓存解析。', {
      source: result.source,
      source_url: result.source_url,
      cache_path: result.cache_path,
      cached_at_unix_secs: result.cached_at_unix_secs,
      expires_at_unix_secs: result.expires_at_unix_secs,
    });
    const dataUrl = result.data_url;
    const sourceUrl = result.source_url;
    const about = { background_url: sourceUrl, source: result.source, cache_path: result.cache_path };
    if (!live) return;
    if (dataUrl === shown) {
      void writeFileLog('info', CATEGORY, '配置与首屏已呈现的背景一致，跳过重绘（无闪烁）。', about);
      return;
    }
    const outcome = dataUrl ? await probeImage(dataUrl) : ({ ok: false, reason: 'error' } as const);
    if (outcome.ok) {
      void writeFileLog('info', 'login.background.image', '背景图加载成功。', {
        background_url: sourceUrl,
        url_kind: urlKind(sourceUrl),
        reason: 'onload',
        natural_width: outcome.width,
        natural_height: outcome.height,
      });
    } else {
      const reason =
        outcome.reason === 'timeout'
          ? 'timeout 10s'
          : isRemote(sourceUrl)
            ? 'onerror（服务器 404 / CSP img-src 未放行该域名 / 文件损坏）'
            : 'onerror（相对路径指向安装包内部，该文件不在包内；云控换图需改用完整 https:// 地址）';
      void writeFileLog('error', 'login.background.image', '背景图加载失败，画面将保留上一张或兜底图。', {
        background_url: sourceUrl,
        url_kind: urlKind(sourceUrl),
        reason,
      });
      void writeFileLog('error', CATEGORY, '背景图不可加载，保留当前背景不做替换。', about);
      return;
    }
    if (!live) return;
    const replacedDefault = shown === BUILT_IN_BACKGROUND;
    shown = dataUrl;
    apply(cssUrl(dataUrl));
    void writeFileLog('info', CATEGORY, '背景图已应用到登录页。', { ...about, css_var: BACKGROUND_CSS_VAR, replaced_default: replacedDefault });
  })();
  return () => {
    live = false;
  };
}
