import { describe, expect, it } from 'vitest';
import { buildMigrationRoute, isMigrationRequired, migrationReasonLabel, migrationSourceLabel } from './migration-route';
import { buildRealNameRoute, flowLabel, isRealNameRequired, normalizeFlow, realNameStatusLabel } from './realname-route';
import { areFieldsLocked, isFormEditable } from './pages/RealNamePage';

describe('migration routes', () => {
  it.each([
    [
      'a WeChat account after sign-in',
      { account: { account_id: 'wx 1', login_type: 'wechat' }, reason: 'login', returnTo: '/home' },
      '/migration/wechat?accountId=wx+1&source=wechat&reason=login&returnTo=%2Fhome',
    ],
    ['a password account', { account: { account_id: 'p', login_type: 'password' } }, '/migration?accountId=p&source=password'],
    ['the notice address with a query', { notice: { action_url: '/migration/qq?x=1' }, account: { account_id: 'q', login_type: 'qq' }, source: 'netbar' }, '/migration/qq?x=1&accountId=q&source=netbar'],
    ['nothing known', {}, '/migration'],
  ])('%s', (_name, input, route) => expect(buildMigrationRoute(input)).toBe(route));

  it.each([
    [{ required: true }, { migration_required: false }, true],
    [{ required: false }, { migration_required: true }, true],
    [{ required: false }, { migration_required: false }, false],
    [null, null, false],
  ])('required(%j, %j) = %s', (notice, account, required) => expect(isMigrationRequired(notice, account)).toBe(required));

  it('labels sources and reasons', () => {
    expect(['password', 'phone', 'qq', 'wechat', 'netbar', 'x'].map(migrationSourceLabel)).toEqual(['账号密码', '手机号', 'QQ', '微信', '网吧', '平台账号']);
    expect(['login', 'switch', 'restore', 'launch'].map(migrationReasonLabel)).toEqual(['登录后触发', '切换账号后触发', '恢复会话后触发', '手动查看']);
  });
});

describe('real-name routes', () => {
  it.each([
    [{ state: { status: 'required', flow_type: '830', result_id: 'r1' }, reason: 'login', returnTo: '/home' }, '/realname/830?reason=login&returnTo=%2Fhome&resultId=r1'],
    [{ state: { status: 'rejected' }, flowType: '831' }, '/realname/831'],
    [{ state: { status: 'required' } }, '/realname/generic'],
  ])('%j → %s', (input, route) => expect(buildRealNameRoute(input)).toBe(route));

  it.each([
    ['829', '829', '实名模板 829'],
    ['832', '832', '实名模板 832'],
    ['999', 'generic', '通用实名模板'],
    ['', 'generic', '通用实名模板'],
    [' 830 ', '830', '实名模板 830'],
  ])('flow %j is %j, %s', (flow, normalized, label) => {
    expect(normalizeFlow(flow)).toBe(normalized);
    expect(flowLabel(normalizeFlow(flow))).toBe(label);
  });

  it.each([
    [null, false],
    [{ status: 'not_required' }, false],
    [{ status: 'passed' }, false],
    [{ status: 'required' }, true],
    [{ status: 'in_progress' }, true],
    [{ status: 'rejected' }, true],
  ])('required(%j) = %s', (state, required) => expect(isRealNameRequired(state)).toBe(required));

  it('labels statuses', () => {
    expect(['required', 'in_progress', 'passed', 'rejected', 'not_required', undefined].map(realNameStatusLabel)).toEqual(['待实名', '审核中', '已通过', '已驳回', '无需实名', '无需实名']);
  });

  it.each([
    [null, false, true, false],
    [{ status: 'required' }, false, true, false],
    [{ status: 'rejected' }, false, true, false],
    [{ status: 'not_required' }, false, true, false],
    [{ status: 'required' }, true, true, true],
    [{ status: 'in_progress' }, false, false, true],
    [{ status: 'passed' }, false, false, true],
  ])('state %j, submitting %s: editable %s, locked %s', (state, submitting, editable, locked) => {
    expect(isFormEditable(state)).toBe(editable);
    expect(areFieldsLocked(state, submitting)).toBe(locked);
  });
});
