import { act, cleanup, render } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../test/fake-host/install';
import { AppShellStoreProvider, useAppShellState } from '../app-shell-store/store';
import { thirdPartySignIn, pebbleSignIn, type Session } from '../auth/sdk-client';
import { SharedApiProvider } from '../platform/shared-api-context';
import { createSharedApi } from '../platform/shared-api';
import { memoryStorage } from '../platform/storage';
import { SessionHydration, resetSessionHydrationForTests } from './session-hydration';

afterEach(() => {
  cleanup();
  removeFakeHost();
  resetSessionHydrationForTests();
});

let seen: ReturnType<typeof useAppShellState> | null = null;
function Probe() {
  seen = useAppShellState();
  return null;
}

async function mounted(options: Parameters<typeof installFakeHost>[0] = {}) {
  const fake = installFakeHost(options);
  const api = createSharedApi({ storage: memoryStorage() });
  render(
    <MemoryRouter initialEntries={['/home']}>
      <AppShellStoreProvider>
        <SharedApiProvider api={api}>
          <SessionHydration />
          <Probe />
        </SharedApiProvider>
      </AppShellStoreProvider>
    </MemoryRouter>,
  );
  const publish = async (session: Session) => {
    await act(async () => {
      api.events.publish('auth:session_changed', session);
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
  };
  return { fake, publish };
}

const roleCalls = (fake: ReturnType<typeof installFakeHost>) =>
  fake.calls.filter((c) => c.name === 'legacy_sdk_call' && (c.args.requestData as { operation: string }).operation === 'roles');

describe('session hydration', () => {
  it('sets the active session and loads the roles of its SDK account', async () => {
    const { fake, publish } = await mounted();
    const { session } = thirdPartySignIn({ msg: { JUID: 'acc-7' }, ticket: 't', username: 'qq玩家' }, 'qq');
    await publish(session);
    expect(seen!.activeSession).toMatchObject({ accountId: 'acc-7', accountLabel: 'qq玩家', loginType: 'qq', restoredFromStorage: false, realNameStatus: 'not_required' });
    expect((roleCalls(fake)[0].args.requestData as { payload: unknown }).payload).toEqual({ game_id: '82', account_id: 'acc-7' });
    expect(seen!.rolesByGameId['82']).toEqual([
      expect.objectContaining({ server_guid: 'srv-1', role_name: '勇者', role_level: '30' }),
      expect.objectContaining({ server_guid: 'srv-2', role_name: '法师' }),
    ]);
  });

  it.each([
    ['the partner login type gets an empty list without a query', pebbleSignIn({ msg: { Token: 't' }, login_result: 'n|1|0|9|t' }).session, []],
    ['a session without an SDK account id loads nothing', { ...thirdPartySignIn({ msg: { JUID: 'x' }, ticket: 't' }, 'wechat').session, legacy_auth: { ticket: 't', device_code: '', username: '', netbar: '0', account_id: '  ' } }, undefined],
  ])('%s', async (_name, session, roles) => {
    const { fake, publish } = await mounted();
    await publish(session as Session);
    expect(roleCalls(fake)).toHaveLength(0);
    expect(seen!.rolesByGameId['82']).toEqual(roles);
  });

  it('a failed role query sets an empty list and warns', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { publish } = await mounted({ sdkRejections: { roles: '角色查询失败' } });
    await publish(thirdPartySignIn({ msg: { JUID: 'acc-8' }, ticket: 't' }, 'qq').session);
    expect(seen!.rolesByGameId['82']).toEqual([]);
    expect(warn).toHaveBeenCalledWith('[vornw-catalog] role sync failed', '角色查询失败');
  });
});
