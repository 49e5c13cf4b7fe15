// The real-name page: the account's real-name state, the form its schema
// describes, and the way back once the state has passed.
import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router';
import { useAppShellDispatch } from '../app-shell-store/store';
import { Button } from '../app-shell-store/ui-kit';
import type { StoredSession } from '../auth/account-store';
import { accountLabel, type RealNameState } from '../auth/sdk-client';
import { useSharedApi } from '../platform/shared-api-context';
import { flowLabel, normalizeFlow, realNameReasonLabel, realNameStatusLabel } from '../realname-route';
import { PageHero, StatusPanel } from '../StatusPanel';

interface SchemaField {
  field_key: string;
  label: string;
  placeholder: string;
}

interface Schema {
  flow_type: string;
  title: string;
  fields: SchemaField[];
  submit_text: string;
}

const EDITABLE = ['required', 'rejected', 'not_required'];

/** Whether the form takes input: no state yet, or one of the editable statuses. */
export function isFormEditable(state: Pick<RealNameState, 'status'> | null): boolean {
  return state === null || EDITABLE.includes(state.status);
}

/** Whether the fields are locked: not editable, a submission running, or under review. */
export function areFieldsLocked(state: Pick<RealNameState, 'status'> | null, submitting: boolean): boolean {
  return !isFormEditable(state) || submitting || state?.status === 'in_progress';
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

function RealNameDialog({ values }: { values: Record<string, string> }) {
  return (
    <div className="realname-legacy-dialog" aria-label="实名注册">
      <header>
        <strong>实名注册</strong>
        <span className="realname-legacy-buttons">
          <button type="button" aria-label="提示">?</button>
          <button type="button" aria-label="关闭">×</button>
        </span>
      </header>
      <p>根据国家新闻出版署实名注册制度的相关要求，网络游戏用户需使用有效身份证件进行实名注册。</p>
      <input className="vw-input" readOnly placeholder="请输入真实姓名" value={values.real_name ?? ''} />
      <input className="vw-input" readOnly placeholder="请输入身份证号码" value={values.id_card ?? ''} />
      <button type="button" className="realname-legacy-confirm">确 定</button>
    </div>
  );
}

export default function RealNamePage() {
  const api = useSharedApi();
  const dispatch = useAppShellDispatch();
  const navigate = useNavigate();
  const { flow: flowParam } = useParams();
  const { search } = useLocation();
  const [stored, setStored] = useState<StoredSession | null | undefined>(undefined);
  const [state, setState] = useState<RealNameState | null>(null);
  const [schema, setSchema] = useState<Schema | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const [loading, setLoading] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    void api.auth.restoreSession().then(
      (record) => live.current && setStored(record),
      () => live.current && setStored(null),
    );
    return () => {
      live.current = false;
    };
  }, [api]);

  const query = new URLSearchParams(search);
  const flow = normalizeFlow(flowParam || stored?.session.realname_state?.flow_type);
  const returnParam = query.get('returnTo') ?? '';
  const returnTo = returnParam.startsWith('/') ? returnParam : '/home';
  const reason = query.get('reason') || 'manual';
  const hasSession = !!stored;

  useEffect(() => {
    if (!hasSession) return;
    let current = true;
    setLoading(true);
    setError('');
    Promise.all([api.compliance.getState(), api.compliance.getSchema({ flow_type: flow })]).then(
      ([nextState, nextSchema]) => {
        if (!current) return;
        const s = nextSchema as Schema;
        const st = (nextState ?? null) as RealNameState | null;
        setState(st && !st.flow_type ? { ...st, flow_type: s.flow_type } : st);
        setSchema(s);
        setValues((old) => Object.fromEntries((s.fields ?? []).map((f) => [f.field_key, old[f.field_key] ?? ''])));
        setLoading(false);
      },
      (failure) => {
        if (!current) return;
        setError(errorMessage(failure) || '实名信息加载失败。');
        setLoading(false);
      },
    );
    const unsubscribe = api.bridge.subscribeComplianceStateChanged((payload) => setState(payload as RealNameState));
    return () => {
      current = false;
      unsubscribe();
    };
  }, [api, flow, hasSession]);

  async function refresh() {
    setRefreshing(true);
    try {
      const next = (await api.compliance.getState()) as RealNameState;
      setState(next);
      setNotice(`实名状态已刷新：${realNameStatusLabel(next?.status)}。`);
    } catch (failure) {
      setError(errorMessage(failure) || '实名状态刷新失败。');
    } finally {
      setRefreshing(false);
    }
  }

  async function submit() {
    setSubmitting(true);
    setError('');
    try {
      const reply = (await api.compliance.submit({ result_id: state?.result_id, fields: values })) as { state: RealNameState };
      const next = reply.state;
      setState(next);
      if (next.status === 'passed') {
        const text = `${schema?.title ?? flowLabel(flow)} 已通过，返回 ${returnTo}。`;
        setNotice(text);
        dispatch({ type: 'notice/push', notice: { id: `realname-${Date.now()}`, tone: 'success', message: text } });
        navigate(returnTo);
      } else if (next.status === 'in_progress') {
        setNotice(next.desc || '实名认证资料已提交，等待审核完成。');
      } else {
        setNotice(next.desc || '实名认证未通过，请修改后重试。');
      }
    } catch (failure) {
      setError(errorMessage(failure) || '实名提交失败，请稍后重试。');
    } finally {
      setSubmitting(false);
    }
  }

  if (stored === undefined) return null;
  if (!stored) {
    return (
      <StatusPanel title="实名认证" summary="实名流程需要建立登录态后再执行。" badge="Compliance">
        <RealNameDialog values={values} />
        <article className="page-card">
          <h3>当前没有可用会话</h3>
          <p>请先完成登录，再进入实名页继续流程。</p>
          <Button onClick={() => navigate('/login')}>返回登录页</Button>
        </article>
      </StatusPanel>
    );
  }

  const locked = areFieldsLocked(state, submitting);
  const resultId = state?.result_id || query.get('resultId') || '待提交后生成';
  return (
    <StatusPanel title="实名认证" summary="基于 schema 驱动的实名页、状态查询和提交流程。" badge="Compliance">
      <RealNameDialog values={values} />
      <PageHero
        eyebrow="RealName Flow"
        title={schema?.title || flowLabel(flow)}
        text={state?.desc || '当前账号需要先完成实名认证，提交成功后会自动返回原流程。'}
        pills={[`模板：${flowLabel(flow)}`, `状态：${realNameStatusLabel(state?.status ?? 'required')}`, `触发原因：${realNameReasonLabel(reason)}`]}
      />
      <div className="page-cards">
        <article className="page-card">
          <h3>当前上下文</h3>
          <dl>
            <dt>会话账号</dt>
            <dd>{accountLabel(stored.session.account)}</dd>
            <dt>回跳页面</dt>
            <dd>{returnTo}</dd>
            <dt>实名结果 ID</dt>
            <dd>{resultId}</dd>
            <dt>客服入口</dt>
            <dd>{state?.support_contact?.help_url || '待接入'}</dd>
          </dl>
          <div className="page-actions">
            <Button variant="secondary" disabled={refreshing} onClick={() => void refresh()}>
              {refreshing ? '刷新中...' : '刷新实名状态'}
            </Button>
            <Button variant="ghost" onClick={() => navigate(returnTo)}>
              返回原流程
            </Button>
          </div>
        </article>
        <article className="page-card">
          <h3>实名表单</h3>
          {loading ? <p>正在加载 schema...</p> : null}
          {error ? <p className="page-error" role="alert">{error}</p> : null}
          {notice ? <p className="page-success">{notice}</p> : null}
          {(schema?.fields ?? []).map((f) => (
            <label key={f.field_key} className="vw-field">
              <span className="vw-field-label">{f.label}</span>
              <input className="vw-input" placeholder={f.placeholder} disabled={locked} value={values[f.field_key] ?? ''} onChange={(e) => setValues({ ...values, [f.field_key]: e.target.value })} />
            </label>
          ))}
          <Button disabled={!isFormEditable(state) || submitting || loading} onClick={() => void submit()}>
            {submitting ? '提交中...' : (schema?.submit_text ?? '提交')}
          </Button>
        </article>
        <article className="page-card">
          <h3>状态说明</h3>
          <ul>
            <li>姓名包含“审核中”或身份证号以 `1111` 结尾，会进入“审核中”状态。</li>
            <li>姓名包含“驳回”或身份证号以 `0000` 结尾，会进入“驳回”状态并允许重试。</li>
            <li>其他合法样本会直接进入“已通过”状态，并回跳到来源流程。</li>
            <li>当前阶段仍是 Browser Mock，实现目标是把 schema、状态和提交流程固定下来。</li>
          </ul>
        </article>
        <article className="page-card">
          <h3>后续衔接</h3>
          <ul>
            <li>启动游戏前会复用这套实名状态，不再另建散落弹窗。</li>
            <li>后续 `S10-T04` 会把实名、迁移和三方登录串成联合回归批次。</li>
            <li>客服、帮助页和真实服务端实名接口会在后续阶段替换当前 Mock 实现。</li>
          </ul>
        </article>
      </div>
    </StatusPanel>
  );
}
