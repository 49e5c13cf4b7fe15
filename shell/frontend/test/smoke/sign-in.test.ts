// The sign-in page of the built page in headless Chromium, under the shell's
// policy, with the fake host: password, phone, QQ, registration, the stored
// session, the partner login, the background and the real-name page.
import { describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { fakeHostScript } from '../fake-host/bundle';
import type { FakeHostOptions } from '../fake-host/fake-host';
import { openPage } from './browser';
import { callsOf, emit, logEntries, profiles, release, sdkOperations, storedText } from './fake-page';
import { serveBuiltPage } from './served';

const served = serveBuiltPage();

// A fresh browser context: its own storage and IndexedDB.
const freshContext = (): Promise<BrowserContext> => served.browser.newContext();

/** The page at `path` in `context`, or in a fresh context of its own. */
async function open(path: string, host: FakeHostOptions = {}, context?: BrowserContext) {
  if (!context) return (await openPage(await freshContext(), served.server.origin + path, host)).page;
  const page = await context.newPage();
  await page.addInitScript({ content: await fakeHostScript(host) });
  await page.goto(served.server.origin + path);
  return page;
}

const dialog = (page: Page) => page.getByRole('alertdialog');

async function typePassword(page: Page, username: string, password: string) {
  await page.getByPlaceholder('请输入账号').fill(username);
  await page.getByPlaceholder('请输入密码').fill(password);
}

describe('password sign-in', () => {
  it.each([
    ['/login', '请输入账号'],
    ['/login/phone', '请输入手机号'],
  ])('%s opens with its first field focused', async (path, placeholder) => {
    const page = await open(path);
    await page.getByPlaceholder(placeholder).waitFor();
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.placeholder ?? '')).toBe(placeholder);
    await page.context().close();
  });

  it('warns under the telemetry prefix when the sign-in events cannot be sent, and still signs in', async () => {
    const page = await open('/login', { rejections: { telemetry_track: '埋点服务不可用', telemetry_login: '埋点服务不可用' } });
    await typePassword(page, 'alice', 'secret-1');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.waitForURL(/\/home$/);
    await expect
      .poll(async () => (await logEntries(page)).filter((e) => e.category === 'console.warn').map((e) => e.message.split(' ').slice(0, 3).join(' ')))
      .toEqual(expect.arrayContaining(['[vornw-telemetry] auth telemetry', '[vornw-telemetry] auth login']));
    expect((await logEntries(page)).filter((e) => e.message.startsWith('[telemetry]'))).toEqual([]);
    await page.context().close();
  });

  it('shows "登录中..." while the reply is held, then goes to /home in the shell profile', async () => {
    const page = await open('/login', { hold: ['legacy_sdk_call:password'] });
    await typePassword(page, 'alice', 'secret-1');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    const busy = page.getByRole('button', { name: '登录中...' });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await release(page, 'legacy_sdk_call:password')).toBe(1);
    await page.waitForURL(/\/home$/);
    await page.locator('.launcher-layout').waitFor();
    expect(await profiles(page)).toEqual(['login', 'shell']);
    const [call] = await callsOf(page, 'legacy_sdk_call');
    expect(call.args.requestData).toMatchObject({ operation: 'password', payload: { username: 'alice', password: 'secret-1', remember_password: false, inner_source: 'vorn', netbar: '0' } });
    await page.context().close();
  });

  it.each([
    ['账号或密码错误（1001）', '账号或密码错误（1001）'],
    ['', '账号登录失败，未收到具体错误信息。请检查网络连接后重试。'],
  ])('a refusal %j shows "账号登录失败" and keeps the form', async (refusal, shown) => {
    const page = await open('/login', { sdkRejections: { password: refusal } });
    await typePassword(page, 'bob', 'pw');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await dialog(page).waitFor();
    expect(await dialog(page).innerText()).toContain('账号登录失败');
    expect(await dialog(page).innerText()).toContain(shown);
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });
    expect(await page.getByPlaceholder('请输入账号').inputValue()).toBe('bob');
    expect(new URL(page.url()).pathname).toBe('/login');
    await page.context().close();
  });
});

describe('phone sign-in', () => {
  it('checks the number and the code before any request, then counts the resend down', async () => {
    const context = await freshContext();
    const page = await context.newPage();
    await page.clock.install();
    await page.addInitScript({ content: await fakeHostScript({}) });
    await page.goto(served.server.origin + '/login/phone');
    await page.getByPlaceholder('请输入手机号').fill('12345678901');
    await page.getByRole('button', { name: '发送验证码' }).click();
    await dialog(page).waitFor();
    expect(await dialog(page).innerText()).toContain('无法发送验证码');
    expect(await dialog(page).innerText()).toContain('请填写有效的 11 位大陆手机号。');
    await page.getByRole('button', { name: '知道了' }).click();
    await page.getByPlaceholder('请输入手机号').fill('13812345678');
    await page.getByPlaceholder('请输入验证码').fill('12345');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await dialog(page).waitFor();
    expect(await dialog(page).innerText()).toContain('手机登录失败');
    expect(await dialog(page).innerText()).toContain('请输入有效的 6 位短信验证码。');
    expect(await sdkOperations(page)).toEqual([]);
    await page.getByRole('button', { name: '知道了' }).click();
    await page.getByRole('button', { name: '发送验证码' }).click();
    const sent = page.getByRole('dialog', { name: '验证码已发送' });
    await sent.waitFor();
    expect(await sent.innerText()).toContain('已向 138****5678 发送验证码，请在短信中查收 6 位验证码。');
    await page.getByText('60s 后重发').waitFor();
    await page.clock.runFor(3000);
    await page.getByText('57s 后重发').waitFor();
    expect(await sdkOperations(page)).toEqual(['sms']);
    await context.close();
  });
});

describe('QQ sign-in', () => {
  it('opens the window, exchanges one callback at a time, and takes the code before the first "|"', async () => {
    const page = await open('/login', { hold: ['legacy_sdk_call:third-party'] });
    await page.getByRole('button', { name: 'QQ 登录' }).click();
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: { calls: Array<{ name: string }> } }).__VORNW_FAKE_HOST__.calls.some((c) => c.name === 'sns_login_open_window'));
    const [opened] = await callsOf(page, 'sns_login_open_window');
    expect(opened.args).toMatchObject({ title: 'QQ登录', width: 600, height: 730, url: 'https://passport.vornw.com/sns/qq?state=1' });
    expect(String(opened.args.label)).toMatch(/^sns-login-\d+$/);
    await emit(page, 'sns-login-pipe', '"E1|TOKEN"');
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: { calls: Array<{ name: string }> } }).__VORNW_FAKE_HOST__.calls.filter((c) => c.name === 'legacy_sdk_call').length >= 2);
    await emit(page, 'sns-login-pipe', 'SECOND');
    await release(page, 'legacy_sdk_call:third-party');
    await page.waitForURL(/\/home$/);
    const exchanges = (await callsOf(page, 'legacy_sdk_call')).filter((c) => (c.args.requestData as { operation: string }).operation === 'third-party');
    expect(exchanges).toHaveLength(1);
    expect((exchanges[0].args.requestData as { payload: unknown }).payload).toMatchObject({ provider: 'qq', callback_token: 'E1|TOKEN', rcode: 'E1' });
    await page.context().close();
  });

  // Values that came while another page was shown wait in the relay's slot.
  async function beforeTheSignInPage(event: string, payload: unknown) {
    const page = await open('/home');
    await page.locator('.launcher-layout').waitFor();
    await emit(page, event, payload);
    await page.evaluate(() => {
      history.pushState(null, '', '/login');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    return page;
  }

  it('takes a callback that came before the page, without an rcode for one part', async () => {
    const page = await beforeTheSignInPage('sns-login-pipe', 'EARLY');
    await page.waitForURL(/\/home$/);
    const [exchange] = await callsOf(page, 'legacy_sdk_call');
    const payload = (exchange.args.requestData as { payload: Record<string, unknown> }).payload;
    expect(payload).toMatchObject({ callback_token: 'EARLY' });
    expect('rcode' in payload).toBe(false);
    await page.context().close();
  });

  it('shows a child window error that came before the page', async () => {
    const page = await beforeTheSignInPage('sns-login-msg', '授权已过期');
    await dialog(page).waitFor();
    expect(await dialog(page).innerText()).toContain('第三方授权失败');
    expect(await dialog(page).innerText()).toContain('授权已过期');
    await page.getByText('授权页返回错误，请关闭授权窗口后重试或改用「外部浏览器打开」。').waitFor();
    await page.context().close();
  });
});

describe('registration', () => {
  it('opens the browser once when the account window is refused, and signs the new account in', async () => {
    const context = await freshContext();
    const page = await open('/login', { rejections: { assist_open_window: '未找到主窗口 main' } }, context);
    await page.getByRole('button', { name: '快速注册' }).click();
    await page.waitForFunction(() => (window as unknown as { __VORNW_FAKE_HOST__: { calls: Array<{ name: string }> } }).__VORNW_FAKE_HOST__.calls.some((c) => c.name === 'shell_open_external_url'));
    expect((await callsOf(page, 'shell_open_external_url')).map((c) => c.args.url)).toEqual(['https://passport.vornw.com/register']);
    expect(new URL(page.url()).pathname).toBe('/login');
    await emit(page, 'assist-register-pipe', { account: 'newbie', password: 'Reg-Pass-77' });
    await page.getByText(/^注册完成，已自动登录（会话 sess-local-/).waitFor().catch(() => undefined);
    await page.waitForURL(/\/home$/);
    const login = (await callsOf(page, 'legacy_sdk_call')).find((c) => (c.args.requestData as { operation: string }).operation === 'password')!;
    expect((login.args.requestData as { payload: unknown }).payload).toMatchObject({ username: 'newbie', password: 'Reg-Pass-77', remember_password: false, auto_login: false });
    expect(String((login.args.requestData as { payload: { idempotency_key: string } }).payload.idempotency_key)).toMatch(/^auth-reg-\d+$/);
    const stored = await storedText(page);
    expect(stored).not.toContain('Reg-Pass-77');
    expect(stored).not.toContain(Buffer.from('Reg-Pass-77').toString('base64'));
    await context.close();
  });
});

describe('stored sign-in', () => {
  const ticket = 'tok-password-1';
  it('with "保存密码" brings account and password back, never stored readable', async () => {
    const context = await freshContext();
    const page = await open('/login', {}, context);
    await typePassword(page, 'carol', 'Keep-Me-9');
    await page.getByLabel('保存密码').check();
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.waitForURL(/\/home$/);
    const stored = await storedText(page);
    for (const secret of ['Keep-Me-9', ticket]) {
      expect(stored).not.toContain(secret);
      expect(stored).not.toContain(Buffer.from(secret).toString('base64'));
    }
    await page.close();
    // auto_resume is false for this form: the next start stays on the sign-in page.
    const again = await open('/login', {}, context);
    await again.getByPlaceholder('请输入账号').waitFor();
    await again.waitForFunction(() => (document.querySelector('input[type=password]') as HTMLInputElement | null)?.value !== '');
    expect(await again.getByPlaceholder('请输入账号').inputValue()).toBe('carol');
    expect(await again.getByPlaceholder('请输入密码').inputValue()).toBe('Keep-Me-9');
    expect(new URL(again.url()).pathname).toBe('/login');
    await context.close();
  });

  it('without it brings back only the account', async () => {
    const context = await freshContext();
    const page = await open('/login', {}, context);
    await typePassword(page, 'dave', 'Forget-Me-1');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.waitForURL(/\/home$/);
    await page.close();
    const again = await open('/login', {}, context);
    await again.waitForFunction(() => (document.querySelector('input[placeholder="请输入账号"]') as HTMLInputElement | null)?.value === 'dave');
    expect(await again.getByPlaceholder('请输入密码').inputValue()).toBe('');
    await context.close();
  });

  // Records as an earlier client wrote them (plain tickets): read, then rewritten sealed.
  const record = (type: string, extra: Record<string, unknown> = {}) => ({
    session: {
      session_id: 'sess-local-1',
      account: { account_id: 'acc-1', login_type: type, nickname: 'n', last_login_at: '2026-01-01T00:00:00.000Z', migration_required: false },
      token_expired_at: '2026-01-02T00:00:00.000Z',
      realname_state: { status: 'not_required', retry_allowed: true },
      active_game_id: '82',
      legacy_auth: { account_id: 'acc-1', ticket: 'PLAIN-T', device_code: 'd', username: 'n', netbar: '0' },
    },
    available_accounts: [],
    migration_notice: { required: false, source: type, title: '', message: '', action_url: '' },
    login_mode: 'third_party',
    auto_resume: true,
    persisted_at: '2026-01-01T00:00:00.000Z',
    ...extra,
  });

  async function withRecord(value: unknown) {
    const context = await freshContext();
    await context.addInitScript((text) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('vornw-platform-next.auth.session.v1', text);
        sessionStorage.setItem('seeded', '1');
      }
    }, JSON.stringify(value));
    return { context, page: await open('/login', {}, context) };
  }

  it.each([
    ['an auto_resume record goes to /home', record('qq'), /\/home$/],
    ['a record requiring migration goes to the migration page', record('qq', { migration_notice: { required: true, source: 'qq', title: 'QQ账号需要迁移绑定', message: '请先迁移', action_url: '/migration/qq' } }), /\/migration\/qq\?accountId=acc-1&source=qq&reason=restore&returnTo=%2Fhome$/],
  ])('%s', async (_name, value, url) => {
    const { context, page } = await withRecord(value);
    await page.waitForURL(url);
    if (value.migration_notice.required) await page.getByText('请先迁移').first().waitFor();
    expect(await storedText(page)).not.toContain('PLAIN-T');
    await context.close();
  });

  it('the real-name page of a stored session shows the bridge refusal of its loads', async () => {
    const { context, page } = await withRecord(record('qq', { auto_resume: false }));
    await page.getByPlaceholder('请输入账号').waitFor();
    await page.evaluate(() => {
      history.pushState(null, '', '/realname/999?returnTo=home');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').innerText()).toBe('操作 compliance.state.get 未接入桌面宿主，且没有 Mock 回退。');
    expect(await page.getByText('模板：通用实名模板').count()).toBe(1);
    expect(await page.getByText('回跳页面').locator('xpath=following-sibling::dd[1]').innerText()).toBe('/home');
    await context.close();
  });

  it('a partner record is not resumed', async () => {
    const { context, page } = await withRecord(record('pebble'));
    await page.getByPlaceholder('请输入账号').waitFor();
    await page.waitForTimeout(300);
    expect(new URL(page.url()).pathname).toBe('/login');
    await context.close();
  });
});

describe('partner sign-in', () => {
  const partner = { replies: { source_config_get: { exists: true, path: '', inner_source: 'pebble', ct: 'platform', co: '893761', login_type: '36', param_format: 'HOST=%s PARAM1=%s SERVER=%s', source_name: 'PEBBLE', netbar: '0', source_type: ' Pebble ', app_key: 'k-1', union_id: '', custom_url: '', custom_main_url: '' } } };

  it('listens first, then signs in with the normalised ticket', async () => {
    const page = await open('/login', { ...partner, sdkReplies: { pebble: { msg: { AccessToken: 'x' }, login_result: 'a|1|0|9|t' } } });
    await page.getByText('请在 Pebble 登录窗口完成登录').waitFor();
    const [login] = await callsOf(page, 'sdk_pebble_login');
    expect(login.args).toEqual({ config: { app_key: 'k-1' } });
    await emit(page, 'pebble-sdk-login-result', { change: false, raw: 'username=a&time=1&fcm=0&uid=9&token=t' });
    await page.waitForURL(/\/home$/);
    const [call] = (await callsOf(page, 'legacy_sdk_call')).filter((c) => (c.args.requestData as { operation: string }).operation === 'pebble');
    expect((call.args.requestData as { payload: unknown }).payload).toMatchObject({ login_result: 'username=a&time=1&fcm=0&uid=9&token=t' });
    await page.context().close();
  });

  it('an empty result asks for a retry', async () => {
    const page = await open('/login', partner);
    await page.getByText('请在 Pebble 登录窗口完成登录').waitFor();
    await emit(page, 'pebble-sdk-login-result', { change: false, raw: '  ' });
    await page.getByText('Pebble 登录已取消，请点击重试').waitFor();
    await page.context().close();
  });
});

describe('login background', () => {
  const PNG =
    'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  const result = (data_url: string) => ({ data_url, source_url: 'https://res.vornw.com/bg.png', source: 'remote', cache_path: '/cache/background/login-background-1.png', cached_at_unix_secs: 1, expires_at_unix_secs: 7201 });
  const messages = async (page: Page) => (await logEntries(page)).filter((e) => e.category === 'login.background.apply').map((e) => e.message);

  it('applies a picture that loads, and skips it on the second mount', async () => {
    const page = await open('/login', { replies: { login_background_resolve: result(PNG) } });
    await page.waitForFunction(() => (document.querySelector('.auth-page') as HTMLElement | null)?.style.getPropertyValue('--auth-login-bg').startsWith('url("data:image/png'));
    await page.getByRole('button', { name: '手机登录' }).click();
    await page.getByRole('button', { name: '账号登录' }).click();
    await page.evaluate(() => {
      history.pushState(null, '', '/migration');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByText('迁移引导').first().waitFor();
    await page.evaluate(() => {
      history.pushState(null, '', '/login');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    for (let i = 0; i < 50 && (await messages(page)).length < 2; i++) await page.waitForTimeout(50);
    expect(await messages(page)).toEqual(['背景图已应用到登录页。', '配置与首屏已呈现的背景一致，跳过重绘（无闪烁）。']);
    await page.context().close();
  });

  it('keeps the built-in picture for one that does not load', async () => {
    const page = await open('/login', { replies: { login_background_resolve: result('data:image/png;base64,AAAA') } });
    for (let i = 0; i < 50 && (await messages(page)).length < 1; i++) await page.waitForTimeout(50);
    expect(await messages(page)).toEqual(['背景图不可加载，保留当前背景不做替换。']);
    expect(await page.evaluate(() => (document.querySelector('.auth-page') as HTMLElement).style.getPropertyValue('--auth-login-bg'))).toBe('url("/login-legacy/bg_login.jpg")');
    await page.context().close();
  });
});

describe('real-name page', () => {
  it('without a session offers the way back to the sign-in page', async () => {
    const page = await open('/realname/999');
    await page.getByText('当前没有可用会话').waitFor();
    await page.getByRole('button', { name: '返回登录页' }).click();
    await page.waitForURL(/\/login$/);
    await page.context().close();
  });
});
