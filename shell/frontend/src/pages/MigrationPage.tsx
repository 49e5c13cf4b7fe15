// The migration page: where an account that still has to be bound to the new
// platform account is told what to do, and led back to where it came from.
import { useEffect, useState } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router';
import { useAppShellDispatch } from '../app-shell-store/store';
import { Button } from '../app-shell-store/ui-kit';
import type { StoredSession } from '../auth/account-store';
import { accountLabel } from '../auth/sdk-client';
import { migrationReasonLabel, migrationSourceLabel, withQuery } from '../migration-route';
import { useSharedApi } from '../platform/shared-api-context';
import { PageHero, StatusPanel } from '../StatusPanel';

export const DRY_RUN_FOLDER = 'artifacts/migration-dry-run/latest/';

export default function MigrationPage() {
  const api = useSharedApi();
  const dispatch = useAppShellDispatch();
  const navigate = useNavigate();
  const { provider } = useParams();
  const { search } = useLocation();
  const [stored, setStored] = useState<StoredSession | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void api.auth.restoreSession().then(
      (record) => live && setStored(record),
      () => live && setStored(null),
    );
    return () => {
      live = false;
    };
  }, [api]);

  const query = new URLSearchParams(search);
  const account = stored?.session.account;
  const notice = stored?.migration_notice;
  const source = query.get('source') || provider || notice?.source || account?.login_type || 'password';
  const label = migrationSourceLabel(source);
  const targetId = query.get('accountId') || account?.account_id || '';
  const returnParam = query.get('returnTo') ?? '';
  const returnTo = returnParam.startsWith('/') ? returnParam : stored ? '/home' : '/login';
  const reason = query.get('reason') || 'manual';
  const title = notice?.title || `${label}账号迁移引导`;
  const message = notice?.message || `${label}登录已经建立本地会话，但正式切量前仍需完成账号绑定迁移与安全核验。`;
  const info = (message: string) => dispatch({ type: 'notice/push', notice: { id: `migration-info-${Date.now()}`, tone: 'info', message } });
  const loginEntry = source === 'qq' || source === 'wechat' ? withQuery('/login/qr', [['provider', source]]) : '/login';

  return (
    <StatusPanel title="迁移引导" summary="统一承接账号迁移提示、引导步骤和回跳逻辑，避免散落在登录页与弹窗里。" badge="Migration">
      <PageHero
        eyebrow="Migration Flow"
        title={title}
        text={message}
        pills={[`来源：${label}`, `触发原因：${migrationReasonLabel(reason)}`, `回跳页面：${returnTo}`]}
      />
      <div className="page-cards">
        <article className="page-card">
          <h3>当前上下文</h3>
          <dl>
            <dt>当前会话账号</dt>
            <dd>{account ? accountLabel(account) : targetId || '未恢复本地会话'}</dd>
            <dt>目标账号 ID</dt>
            <dd>{targetId || '未传入'}</dd>
            <dt>来源类型</dt>
            <dd>{label}</dd>
            <dt>当前状态</dt>
            <dd>{stored ? '本地会话已恢复' : '尚未恢复本地会话'}</dd>
          </dl>
          {account?.account_id && targetId && account.account_id !== targetId ? (
            <p className="page-warning">当前会话与目标迁移账号不一致，请先切换到目标账号后再继续确认迁移结果。</p>
          ) : null}
        </article>
        <article className="page-card">
          <h3>建议步骤</h3>
          <ol>
            <li>确认当前登录来源与历史绑定关系，避免把 QQ / 微信 / 平台账号绑错。</li>
            <li>完成平台账号绑定、实名核验和风险校验，补齐正式替代所需身份信息。</li>
            <li>返回客户端首页或登录入口，重新验证多账号切换、启动游戏和消息入口是否正常。</li>
            <li>如迁移失败，请记录账号标识、回调票据和错误提示后走人工支持流程。</li>
          </ol>
        </article>
        <article className="page-card">
          <h3>保留与影响</h3>
          <ul>
            <li>已安装游戏、下载缓存和基础设置默认保留，不因迁移引导页而清空。</li>
            <li>迁移期间需要重新确认第三方绑定关系，旧版单点状态不再直接复用。</li>
            <li>多账号列表会继续保留最近登录记录，但迁移中的账号会持续展示“需迁移”标识。</li>
            <li>后续实名、客服和真实迁移接口会继续接在这条统一引导链路上。</li>
          </ul>
        </article>
        <article className="page-card">
          <h3>旧版本地数据兼容</h3>
          <ul>
            <li>兼容范围覆盖最近登录账号、自动登录开关、下载目录、安装目录、辅助设置和区服偏好。</li>
            <li>source*.cfg 与 linknode.cfg 只进入 Dry-Run 报告，不会覆盖新客户端的配置。</li>
            <li>Account.db 属于高敏感数据，只做只读探测，须明确确认后才会导入。</li>
            <li>
              开发者生成的 Dry-Run 报告固定写入 {DRY_RUN_FOLDER}。
            </li>
          </ul>
          <Button variant="secondary" onClick={() => info(`Dry-Run 报告位于 vornw-platform-next/${DRY_RUN_FOLDER}。`)}>
            查看 Dry-Run 指引
          </Button>
        </article>
        <article className="page-card">
          <h3>回跳操作</h3>
          <p>本页保留来源页信息，处理完成后可以回到首页继续使用，也可以回到登录入口重新演练。</p>
          <div className="page-actions">
            <Button onClick={() => navigate(returnTo)}>{returnTo === '/home' ? '稍后处理，继续进入首页' : '返回来源页'}</Button>
            <Button variant="secondary" onClick={() => navigate(loginEntry)}>
              返回登录入口
            </Button>
            <Button variant="ghost" onClick={() => info('客服与帮助入口将在后续阶段接入，当前请记录账号、回调票据和错误描述后走人工支持流程。')}>
              查看支持说明
            </Button>
          </div>
        </article>
      </div>
    </StatusPanel>
  );
}
