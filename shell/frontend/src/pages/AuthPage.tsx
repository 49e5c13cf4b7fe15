// The sign-in page: account and password, phone and SMS code, QQ/WeChat in a
// child window, registration and forgotten password in an account window, and
// in the partner edition the partner portal's own login window.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type FormEvent } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useAppShellDispatch } from '../app-shell-store/store';
import { Button } from '../app-shell-store/ui-kit';
import { targetAfterSignIn } from '../auth/navigation';
import { callbackRcode, rememberPartnerPort, sdkClient, type SignInResult } from '../auth/sdk-client';
import { invoke, isDesktopHost } from '../host/core';
import { listen } from '../host/event';
import { getDeviceCode } from '../platform/device-code';
import { useSharedApi } from '../platform/shared-api-context';
import { dragRegionProps, minimizeMainWindow, requestMainWindowClose } from '../shell/frame';
import { useModalFocus } from '../shell/modal-focus';
import { getSourceConfig, isPartnerChannel, DEFAULT_SOURCE_CONFIG, type SourceConfig } from '../source-config';
import {
  ASSIST_REGISTER_PAGE_EVENT,
  SNS_MSG_PAGE_EVENT,
  SNS_PIPE_PAGE_EVENT,
  clearPendingMessage,
  clearPendingRegistration,
  clearPendingTicket,
  takePendingMessage,
  takePendingRegistration,
  takePendingTicket,
  type Registration,
} from '../sns-pipe-bridge';
import { elapsedSince, startTimer, trackEvent } from '../telemetry/telemetry';
import { cssUrl, shownBackground, startLoginBackground } from './login-background';

export const MAINLAND_PHONE = /^1[3-9]\d{9}$/;
export const SMS_CODE = /^\d{6}$/;
export const PARTNER_STATUS_INITIAL = '正在初始化 Pebble 登录组件…';

type Provider = 'qq' | 'wechat';
type Action = 'password' | 'phone' | 'third_party' | null;

interface ErrorDialog {
  title: string;
  message: string;
}

interface Scene {
  provider: Provider;
  sceneId: string;
  webContainerUrl: string;
}

export { isPartnerChannel };

const providerName = (provider: Provider) => (provider === 'qq' ? 'QQ' : '微信');

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

function isWebAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

const ASSIST_ENTRIES = { register: '注册账号', 'forgot-password': '找回密码' } as const;
type AssistKind = keyof typeof ASSIST_ENTRIES;

// The partner sign-in runs once per page until it fails, is cancelled or retried.
let partnerStarted = false;

export function resetAuthPageForTests(): void {
  partnerStarted = false;
}

// The focus after a dialog when the control it opened over is gone: the form's first field.
const firstField = () => document.querySelector<HTMLElement>('.auth-form input');

function Dialog({ title, message, onClose, role = 'alertdialog' }: ErrorDialog & { onClose: () => void; role?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useModalFocus(ref, { onEscape: onClose, returnTo: firstField });
  return (
    <div className="auth-dialog-backdrop">
      <div ref={ref} className="auth-dialog" role={role} aria-modal="true" aria-label={title} tabIndex={-1}>
        <h2 className="auth-dialog-title">{title}</h2>
        <p className="auth-dialog-message">{message}</p>
        <Button onClick={onClose}>知道了</Button>
      </div>
    </div>
  );
}

export default function AuthPage() {
  const api = useSharedApi();
  const dispatch = useAppShellDispatch();
  const navigate = useNavigate();
  const location = useLocation();
  const [source, setSource] = useState<SourceConfig | null>(null);
  const [password, setPassword] = useState({ username: '', password: '', remember_password: false, auto_login: false });
  const [phone, setPhone] = useState({ phone: '', captcha_code: '', sms_code: '', auto_login: true });
  const [running, setRunning] = useState<Action>(null);
  const runningRef = useRef<Action>(null);
  const [sending, setSending] = useState(false);
  const [cooldown, setCooldown] = useState(0);
  const [errorDialog, setErrorDialog] = useState<ErrorDialog | null>(null);
  const [codeSent, setCodeSent] = useState<string | null>(null);
  const [success, setSuccess] = useState('');
  const [scene, setScene] = useState<Scene | null>(null);
  const sceneRef = useRef<Scene | null>(null);
  const [status, setStatus] = useState('');
  const [partnerStatus, setPartnerStatus] = useState(PARTNER_STATUS_INITIAL);
  const [background, setBackground] = useState(() => cssUrl(shownBackground()));
  const exchanging = useRef(false);

  const setAction = (action: Action) => {
    runningRef.current = action;
    setRunning(action);
  };
  const pushWarning = useCallback(
    (message: string) => dispatch({ type: 'notice/push', notice: { id: `auth-${Date.now()}-${Math.random()}`, tone: 'warning', message } }),
    [dispatch],
  );
  const track = (event: string, properties: Record<string, unknown>, result?: 'success' | 'failed') =>
    void trackEvent(api, event, { category: 'account', result, properties }).catch((error) => console.warn('[vornw-telemetry] auth telemetry failed', error));
  const telemetryLogin = (accountId: string) =>
    void api.telemetry.login({ account_id: accountId }).catch((error) => console.warn('[vornw-telemetry] auth login telemetry failed', error));

  const config = async () => source ?? (await getSourceConfig().catch(() => ({ ...DEFAULT_SOURCE_CONFIG })));
  const requestFields = async () => {
    const c = await config();
    return { device_code: await getDeviceCode(), inner_source: c.inner_source, netbar: c.netbar };
  };
  const goOn = (result: SignInResult) => navigate(targetAfterSignIn(result.session, result.migration_notice, 'login'));

  // Mount: the source configuration and the remembered drafts.
  useEffect(() => {
    let live = true;
    void getSourceConfig().then((c) => live && setSource(c));
    void api.auth.getRememberedPasswordDraft().then((draft) => {
      if (live && draft) setPassword((form) => ({ ...form, ...draft }));
    });
    void api.auth.getRememberedPhoneDraft().then((draft) => {
      if (live && draft) setPhone((form) => ({ ...form, ...draft }));
    });
    return () => {
      live = false;
    };
  }, [api]);

  useEffect(() => startLoginBackground(setBackground), []);

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = setTimeout(() => setCooldown((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [cooldown]);

  interface SignInRun {
    loginType: string;
    action: Action;
    call: (fields: { device_code: string; inner_source: string; netbar: string }) => Promise<SignInResult>;
    successLine: (result: SignInResult) => string;
    failureText: string;
    failureTitle: string;
    /** A sign-in the user started here: its submit is reported and its duration measured. */
    submitted: boolean;
  }

  // One sign-in: telemetry, the running action, the call, then the way on or the error dialog.
  async function runSignIn(run: SignInRun) {
    const timer = startTimer();
    const duration = () => (run.submitted ? elapsedSince(timer) : 0);
    if (run.submitted) track('account_login_submit', { login_type: run.loginType });
    setAction(run.action);
    if (run.submitted) setErrorDialog(null);
    try {
      const result = await run.call(await requestFields());
      telemetryLogin(result.session.account.account_id);
      track('account_login_result', { login_type: run.loginType, duration_ms: duration() }, 'success');
      setSuccess(run.successLine(result));
      goOn(result);
    } catch (error) {
      const message = errorMessage(error) || run.failureText;
      track('account_login_result', { login_type: run.loginType, duration_ms: duration(), error_message: message }, 'failed');
      setErrorDialog({ title: run.failureTitle, message });
    } finally {
      setAction(null);
    }
  }

  async function submitPassword(event?: FormEvent) {
    event?.preventDefault();
    if (runningRef.current) return;
    await runSignIn({
      loginType: 'password',
      action: 'password',
      submitted: true,
      call: (fields) =>
        api.auth.loginPassword({
          ...password,
          device_fingerprint: fields.device_code,
          inner_source: fields.inner_source,
          netbar: fields.netbar,
          idempotency_key: `auth-${Date.now()}`,
        }),
      successLine: (result) => `登录成功，会话 ${result.session.session_id} 已创建。`,
      failureText: '账号登录失败，未收到具体错误信息。请检查网络连接后重试。',
      failureTitle: '账号登录失败',
    });
  }

  async function sendCode() {
    if (!MAINLAND_PHONE.test(phone.phone)) {
      setErrorDialog({ title: '无法发送验证码', message: '请填写有效的 11 位大陆手机号。' });
      return;
    }
    setSending(true);
    try {
      const fields = await requestFields();
      const request: Record<string, unknown> = { phone: phone.phone, scene: 'login', device_code: fields.device_code, inner_source: fields.inner_source, idempotency_key: `sms-${Date.now()}` };
      if (phone.captcha_code) request.captcha_code = phone.captcha_code;
      const reply = await api.auth.sendPhoneCode(request as { phone: string });
      setCooldown(reply.cooldown_seconds);
      setCodeSent(`已向 ${reply.masked_phone} 发送验证码，请在短信中查收 6 位验证码。`);
    } catch (error) {
      setErrorDialog({ title: '验证码发送失败', message: errorMessage(error) || '验证码发送失败，请检查网络连接后重试。' });
    } finally {
      setSending(false);
    }
  }

  async function submitPhone(event?: FormEvent) {
    event?.preventDefault();
    if (runningRef.current) return;
    if (!MAINLAND_PHONE.test(phone.phone)) {
      setErrorDialog({ title: '手机登录失败', message: '请填写有效的 11 位大陆手机号。' });
      return;
    }
    if (!SMS_CODE.test(phone.sms_code)) {
      setErrorDialog({ title: '手机登录失败', message: '请输入有效的 6 位短信验证码。' });
      return;
    }
    await runSignIn({
      loginType: 'phone',
      action: 'phone',
      submitted: true,
      call: (fields) =>
        api.auth.loginPhone({
          phone: phone.phone,
          captcha_code: phone.captcha_code,
          sms_code: phone.sms_code,
          auto_login: phone.auto_login,
          ...fields,
          idempotency_key: `auth-phone-${Date.now()}`,
        }),
      successLine: (result) => `手机号登录成功，会话 ${result.session.session_id} 已创建。`,
      failureText: '手机登录失败，请检查验证码和网络连接。',
      failureTitle: '手机登录失败',
    });
  }

  // QQ / WeChat: a scene, the authorisation address, the child window.
  const startThirdParty = useCallback(
    async (provider: Provider, fromRoute: boolean) => {
      const next: Scene = { provider, sceneId: `${provider}-scene-${Date.now()}`, webContainerUrl: '' };
      sceneRef.current = next;
      setScene(next);
      setErrorDialog(null);
      setSuccess('');
      setStatus(`${providerName(provider)}${fromRoute ? ' 正在请求 snsLogin 授权地址并打开授权窗口' : ' 登录场景已刷新，等待扫码授权。'}`);
      let url: string;
      try {
        const c = await getSourceConfig();
        const reply = await sdkClient.snsUrl({ provider, device_code: await getDeviceCode(), inner_source: c.inner_source });
        if (!isWebAddress(reply.url)) throw new Error('无效的 snsLogin 地址');
        url = reply.url;
      } catch (error) {
        setStatus(errorMessage(error) || '无效的 snsLogin 地址');
        pushWarning('客户端无法生成或打开 SDK 授权地址，请检查本地渠道配置后重试。');
        return;
      }
      const withUrl = { ...next, webContainerUrl: url };
      sceneRef.current = withUrl;
      setScene(withUrl);
      try {
        await invoke('sns_login_open_window', {
          label: `sns-login-${Date.now()}`,
          url,
          title: provider === 'qq' ? 'QQ登录' : '微信登录',
          width: 600,
          height: provider === 'qq' ? 730 : 600,
        });
      } catch (error) {
        pushWarning(errorMessage(error) || '打开 QQ/微信 授权窗口失败。');
      }
    },
    [pushWarning],
  );

  const exchangeCallback = useCallback(
    async (callback: string) => {
      if (!callback || exchanging.current) return;
      exchanging.current = true;
      const provider = sceneRef.current?.provider ?? 'qq';
      clearPendingTicket();
      const rcode = callbackRcode(callback);
      try {
        await runSignIn({
          loginType: 'third_party',
          action: 'third_party',
          submitted: true,
          call: (fields) => {
            const request: Record<string, unknown> = { provider, callback_token: callback, ...fields, idempotency_key: `auth-third-party-${Date.now()}` };
            if (rcode !== undefined) request.rcode = rcode;
            return api.auth.thirdPartyExchange(request as { provider: string });
          },
          successLine: (result) => `${providerName(provider)} 登录成功，会话 ${result.session.session_id} 已创建。`,
          failureText: '三方票据换会话失败，请重新扫码。',
          failureTitle: '第三方登录失败',
        });
      } finally {
        exchanging.current = false;
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api],
  );

  const showChildError = useCallback((message: string) => {
    clearPendingMessage();
    setErrorDialog({ title: '第三方授权失败', message });
    setStatus('授权页返回错误，请关闭授权窗口后重试或改用「外部浏览器打开」。');
  }, []);

  const signInRegistered = useCallback(
    async (registration: Registration) => {
      clearPendingRegistration();
      track('account_register_result', { register_type: 'passport_assist_window' }, 'success');
      if (window.location.pathname === '/login/phone') navigate('/login');
      setPassword({ username: registration.account, password: '', remember_password: false, auto_login: false });
      // The registration page's password serves this one call and is never stored.
      await runSignIn({
        loginType: 'register_auto_login',
        action: 'password',
        submitted: false,
        call: (fields) =>
          api.auth.loginPassword({
            username: registration.account,
            password: registration.password,
            remember_password: false,
            auto_login: false,
            device_fingerprint: fields.device_code,
            inner_source: fields.inner_source,
            netbar: fields.netbar,
            idempotency_key: `auth-reg-${Date.now()}`,
          }),
        successLine: (result) => `注册完成，已自动登录（会话 ${result.session.session_id}）。`,
        failureText: '注册已完成，但自动登录失败：请在本页手动输入注册密码登录（回调口令不会填入密码框）。',
        failureTitle: '注册后自动登录失败',
      });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api, navigate],
  );

  // The relays: values that came before the page mounted, then the page events.
  useEffect(() => {
    const ticket = takePendingTicket();
    if (ticket) void exchangeCallback(ticket);
    const message = takePendingMessage();
    if (message) showChildError(message);
    const registration = takePendingRegistration();
    if (registration) void signInRegistered(registration);
    const onTicket = (event: Event) => void exchangeCallback(String((event as CustomEvent).detail ?? ''));
    const onMessage = (event: Event) => showChildError(String((event as CustomEvent).detail ?? ''));
    const onRegistration = (event: Event) => {
      const detail = (event as CustomEvent<Registration>).detail;
      if (detail) void signInRegistered(detail);
    };
    window.addEventListener(SNS_PIPE_PAGE_EVENT, onTicket);
    window.addEventListener(SNS_MSG_PAGE_EVENT, onMessage);
    window.addEventListener(ASSIST_REGISTER_PAGE_EVENT, onRegistration);
    return () => {
      window.removeEventListener(SNS_PIPE_PAGE_EVENT, onTicket);
      window.removeEventListener(SNS_MSG_PAGE_EVENT, onMessage);
      window.removeEventListener(ASSIST_REGISTER_PAGE_EVENT, onRegistration);
    };
  }, [exchangeCallback, showChildError, signInRegistered]);

  // The QR route starts the provider's sign-in and gives way to /login.
  useEffect(() => {
    if (location.pathname !== '/login/qr') return;
    const provider: Provider = new URLSearchParams(location.search).get('provider') === 'qq' ? 'qq' : 'wechat';
    navigate('/login', { replace: true });
    void startThirdParty(provider, true);
  }, [location.pathname, location.search, navigate, startThirdParty]);

  async function openAssist(kind: AssistKind) {
    let url: string;
    try {
      url = await sdkClient.assistUrl(kind);
    } catch (error) {
      setErrorDialog({ title: '无法打开账号页面', message: errorMessage(error) || '读取账号页面配置失败，请检查 linknode.cfg。' });
      return;
    }
    if (kind === 'register') track('account_register_submit', { register_type: 'passport_assist_window' });
    if (!isWebAddress(url)) {
      setErrorDialog({ title: '无法打开账号页面', message: '无效的通行证链接' });
      return;
    }
    try {
      await invoke('assist_open_window', { label: `assist-${Date.now()}`, url, title: ASSIST_ENTRIES[kind], width: 960, height: 720 });
    } catch (error) {
      pushWarning(`独立窗口打开失败，已尝试系统浏览器：${errorMessage(error) || '未知错误'}`);
      // The system browser, never this window: the main window stays on the sign-in page.
      await invoke('shell_open_external_url', { url }).catch((failure) => console.warn('[vornw-assist] opening the browser failed', failure));
    }
  }

  // The partner portal's login window.
  const partnerUnlisten = useRef<(() => void) | null>(null);
  const startPartner = useCallback(async () => {
    if (partnerStarted || !isDesktopHost()) return;
    partnerStarted = true;
    try {
      const c = await getSourceConfig();
      const unlisten = await listen('pebble-sdk-login-result', (payload) => void onPartnerResult(payload));
      partnerUnlisten.current?.();
      partnerUnlisten.current = () => void unlisten().catch(() => undefined);
      const reply = await invoke('sdk_pebble_login', { config: { app_key: c.app_key } });
      rememberPartnerPort(reply?.port);
      setPartnerStatus('请在 Pebble 登录窗口完成登录');
    } catch (error) {
      setPartnerStatus(errorMessage(error) || '未找到 PCPebbleSDK.dll，请确认 DLL 与客户端同目录');
      partnerStarted = false;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function onPartnerResult(payload: unknown) {
    const raw = String((payload as { raw?: unknown } | null)?.raw ?? '').trim();
    if (!raw) {
      setPartnerStatus('Pebble 登录已取消，请点击重试');
      partnerStarted = false;
      return;
    }
    setAction('third_party');
    setPartnerStatus('正在校验 Pebble 账号…');
    try {
      const fields = await requestFields();
      const result = await api.auth.loginPebble({ login_result: raw, ...fields, idempotency_key: `auth-pebble-${Date.now()}` });
      setSuccess(`Pebble 登录成功，会话 ${result.session.session_id}`);
      telemetryLogin(result.session.account.account_id);
      track('account_login_result', { login_type: 'pebble', duration_ms: 0 }, 'success');
      setPartnerStatus('Pebble 登录成功，正在进入大厅…');
      goOn(result);
    } catch (error) {
      setPartnerStatus('Pebble 登录失败，请重试');
      setErrorDialog({ title: 'Pebble 登录失败', message: errorMessage(error) || 'Pebble 登录校验失败，请重新打开登录窗口。' });
      partnerStarted = false;
    } finally {
      setAction(null);
    }
  }

  const partner = source !== null && isPartnerChannel(source);
  useEffect(() => {
    if (partner) void startPartner();
  }, [partner, startPartner]);
  useEffect(
    () => () => {
      partnerUnlisten.current?.();
      partnerUnlisten.current = null;
    },
    [],
  );

  const onPhoneTab = location.pathname === '/login/phone';
  const style = { '--auth-login-bg': background, '--auth-login-bg-opacity': '1' } as CSSProperties;
  const drag = isDesktopHost() ? dragRegionProps() : {};

  return (
    <section className="vw-page auth-page" style={style} data-scene={scene?.sceneId}>
      <div className="auth-topbar">
        <div className="auth-drag" {...drag} />
        <button type="button" className="auth-window-button" title="最小化" aria-label="最小化" onClick={() => void minimizeMainWindow()}>
          –
        </button>
        <button type="button" className="auth-window-button" title="关闭" aria-label="关闭" onClick={() => void requestMainWindowClose()}>
          ×
        </button>
      </div>
      {partner ? (
        <div className="auth-panel auth-panel--partner">
          <img className="auth-mark" src="/desktop-mark.svg" alt="" draggable={false} />
          <span className="auth-eyebrow">渠道账号登录</span>
          <h1 className="auth-heading">Pebble 登录</h1>
          <div className="auth-status-card">
            <strong>登录窗口状态</strong>
            <p className="auth-status-line">{partnerStatus}</p>
          </div>
          <Button
            disabled={running === 'third_party'}
            onClick={() => {
              partnerStarted = false;
              void startPartner();
            }}
          >
            {running === 'third_party' ? '登录中…' : '重新打开 Pebble 登录'}
          </Button>
        </div>
      ) : (
        <div className="auth-panel">
          <nav className="auth-tabs">
            <button type="button" className={onPhoneTab ? 'auth-tab' : 'auth-tab auth-tab--active'} onClick={() => navigate('/login')}>
              账号登录
            </button>
            <button type="button" className={onPhoneTab ? 'auth-tab auth-tab--active' : 'auth-tab'} onClick={() => navigate('/login/phone')}>
              手机登录
            </button>
          </nav>
          {onPhoneTab ? (
            <form className="auth-form" onSubmit={(e) => void submitPhone(e)}>
              <input className="vw-input" autoFocus placeholder="请输入手机号" value={phone.phone} onChange={(e) => setPhone({ ...phone, phone: e.target.value })} />
              <div className="auth-code-row">
                <input className="vw-input" placeholder="请输入验证码" inputMode="numeric" value={phone.sms_code} onChange={(e) => setPhone({ ...phone, sms_code: e.target.value })} />
                <Button variant="secondary" disabled={sending || cooldown > 0 || !phone.phone} onClick={() => void sendCode()}>
                  {sending ? '发送中...' : cooldown > 0 ? `${cooldown}s 后重发` : '发送验证码'}
                </Button>
              </div>
              <label className="auth-check">
                <input type="checkbox" checked={phone.auto_login} onChange={(e) => setPhone({ ...phone, auto_login: e.target.checked })} />
                自动登录
              </label>
              <Button type="submit" disabled={running !== null || !phone.phone || !phone.sms_code}>
                登录
              </Button>
            </form>
          ) : (
            <form className="auth-form" onSubmit={(e) => void submitPassword(e)}>
              <input className="vw-input" autoFocus placeholder="请输入账号" value={password.username} onChange={(e) => setPassword({ ...password, username: e.target.value })} />
              <input className="vw-input" type="password" placeholder="请输入密码" value={password.password} onChange={(e) => setPassword({ ...password, password: e.target.value })} />
              <label className="auth-check">
                <input type="checkbox" checked={password.remember_password} onChange={(e) => setPassword({ ...password, remember_password: e.target.checked })} />
                保存密码
              </label>
              <Button type="submit" disabled={running !== null || !password.username || !password.password}>
                {running === 'password' ? '登录中...' : '登录'}
              </Button>
              {success ? <p className="auth-success">{success}</p> : null}
            </form>
          )}
          <div className="auth-links">
            <button type="button" className="auth-link" onClick={() => void openAssist('register')}>
              快速注册
            </button>
            <span>/</span>
            <button type="button" className="auth-link" onClick={() => void openAssist('forgot-password')}>
              忘记密码?
            </button>
          </div>
          <div className="auth-third-party">
            <button type="button" className="auth-provider" onClick={() => void startThirdParty('qq', false)}>
              <img src="/login-legacy/btnQQ.png" alt="" draggable={false} />
              QQ 登录
            </button>
            <button type="button" className="auth-provider" onClick={() => void startThirdParty('wechat', false)}>
              <img src="/login-legacy/btnWeChat.png" alt="" draggable={false} />
              微信登录
            </button>
          </div>
          {status ? <p className="auth-status-line">{status}</p> : null}
        </div>
      )}
      {errorDialog ? <Dialog {...errorDialog} onClose={() => setErrorDialog(null)} /> : null}
      {codeSent && !errorDialog ? <Dialog title="验证码已发送" message={codeSent} role="dialog" onClose={() => setCodeSent(null)} /> : null}
    </section>
  );
}
