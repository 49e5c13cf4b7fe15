// The real-name route: when the account's real-name state asks for the
// player's identity, and the address of the real-name page.
import type { RealNameState } from './auth/sdk-client';
import { withQuery } from './migration-route';

export const KNOWN_FLOWS = ['829', '830', '831', '832'];

/** Flows 829 to 832 keep their value; anything else is "generic". */
export function normalizeFlow(flow: string | undefined | null): string {
  const text = (flow ?? '').trim();
  return KNOWN_FLOWS.includes(text) ? text : 'generic';
}

export function flowLabel(flow: string): string {
  return KNOWN_FLOWS.includes(flow) ? `实名模板 ${flow}` : '通用实名模板';
}

const REASON_LABELS: Record<string, string> = {
  login: '登录后触发',
  switch: '切换账号后触发',
  restore: '恢复会话后触发',
  launch: '启动前触发',
};

export function realNameReasonLabel(reason: string): string {
  return REASON_LABELS[reason] ?? '手动进入';
}

const STATUS_LABELS: Record<string, string> = {
  required: '待实名',
  in_progress: '审核中',
  passed: '已通过',
  rejected: '已驳回',
};

export function realNameStatusLabel(status: string | undefined): string {
  return (status && STATUS_LABELS[status]) || '无需实名';
}

export function isRealNameRequired(state?: Pick<RealNameState, 'status'> | null): boolean {
  return !!state && state.status !== 'not_required' && state.status !== 'passed';
}

export interface RealNameRouteInput {
  state?: Partial<RealNameState> | null;
  flowType?: string;
  reason?: string;
  returnTo?: string;
}

export function buildRealNameRoute({ state, flowType, reason, returnTo }: RealNameRouteInput): string {
  const flow = flowType || state?.flow_type || 'generic';
  return withQuery(`/realname/${flow}`, [
    ['reason', reason],
    ['returnTo', returnTo],
    ['resultId', state?.result_id],
  ]);
}
