import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useEffect } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../test/fake-host/install';
import type { FakeHostOptions } from '../../test/fake-host/fake-host';
import type { FakeTask } from '../../test/fake-host/delivery-model';
import { AppShellStoreProvider, useAppShellDispatch, useAppShellNotices, type Notice } from '../app-shell-store/store';
import { createSharedApi } from '../platform/shared-api';
import { SharedApiProvider } from '../platform/shared-api-context';
import { memoryStorage } from '../platform/storage';
import { resetSourceConfigForTests } from '../source-config';
import LauncherDock from './dock';

afterEach(() => {
  cleanup();
  removeFakeHost();
  resetSourceConfigForTests();
  localStorage.clear();
});

// Waits for the dock's loading steps; generous, since the machine may be busy.
const WAIT = { timeout: 10_000 };

let notices: Notice[] = [];
function Probe() {
  notices = useAppShellNotices();
  const dispatch = useAppShellDispatch();
  useEffect(() => {
    dispatch({
      type: 'session/hydrated',
      session: { accountId: 'acc-1', sessionId: 's-1', accountLabel: 'alice', loginType: 'password', restoredFromStorage: false },
    });
  }, [dispatch]);
  return null;
}

const detail = {
  game: { game_id: '82', name: 'Ardent 英雄', install_state: 'not_installed', recommended: true },
  server_policy: { selection_required: true, allow_last_server_auto_pick: true },
};

function mount(options: FakeHostOptions) {
  const fake = installFakeHost(options);
  const api = createSharedApi({ storage: memoryStorage() });
  render(
    <MemoryRouter initialEntries={['/home']}>
      <AppShellStoreProvider>
        <SharedApiProvider api={api}>
          <Probe />
          <LauncherDock />
        </SharedApiProvider>
      </AppShellStoreProvider>
    </MemoryRouter>,
  );
  return fake;
}

const task: FakeTask = { task_id: 't-1', game_id: '82', task_type: 'download', status: 'downloading', progress_rate: 12, pipeline_stage: 'download', retry_count: 0 };

describe("the dock's notices", { timeout: 30_000 }, () => {
  it.each([
    ['pausing', 'downloading', {}, '暂停', 'success', '下载已暂停。'],
    ['a refused pause', 'downloading', { delivery_task_pause: '任务状态不允许暂停' }, '暂停', 'warning', '暂停下载失败，请稍后重试。'],
    ['resuming', 'paused', {}, '继续', 'success', '已继续下载。'],
    ['a refused resume', 'paused', { delivery_task_resume: '任务不存在' }, '继续', 'warning', '继续下载失败，请稍后重试。'],
  ])('%s', async (_name, status, rejections, button, tone, message) => {
    mount({ models: { catalog: { details: { '82': detail } }, delivery: { tasks: [{ ...task, status: status as FakeTask['status'] }] } }, rejections });
    const toggle = await screen.findByRole('button', { name: button }, WAIT);
    await act(async () => {
      fireEvent.click(toggle);
    });
    await waitFor(() => expect(notices[0]).toMatchObject({ tone, message }), WAIT);
  });

  it('names the game when a download starts', async () => {
    const fake = mount({ models: { catalog: { details: { '82': detail } }, delivery: {} } });
    const start = await screen.findByRole('button', { name: '下载游戏：Ardent 英雄' }, WAIT);
    await act(async () => {
      fireEvent.click(start);
    });
    await waitFor(() => expect(notices[0]).toMatchObject({ tone: 'success', message: '已开始下载 Ardent 英雄。' }), WAIT);
    expect(fake.models.delivery!.created).toHaveLength(1);
  });

  it.each([
    ['the folder the shell names', { recorded: { install_path: '/srv/games/ArdentHero', available: false, persisted: false } }, '/srv/games/ArdentHero'],
    ['the built-in folder when the shell names none', {}, '/opt/VornGame/ArdentHero/'],
    ['the built-in folder when the shell cannot be asked', { failures: { legacy_install_get: '读取安装目录任务失败: 数据库损坏' } }, '/opt/VornGame/ArdentHero/'],
  ])('downloads into %s', async (_name, install, folder) => {
    const fake = mount({ models: { catalog: { details: { '82': detail } }, delivery: {} }, install });
    const start = await screen.findByRole('button', { name: '下载游戏：Ardent 英雄' }, WAIT);
    await act(async () => {
      fireEvent.click(start);
    });
    await waitFor(() => expect(fake.models.delivery!.created).toHaveLength(1), WAIT);
    expect(fake.models.delivery!.created[0]).toMatchObject({ game_id: '82', source_policy: 'legacy-dock', install_path: folder });
  });

  it('warns when the download cannot be created', async () => {
    mount({ models: { catalog: { details: { '82': detail } }, delivery: {} }, rejections: { delivery_task_create: '磁盘已满' } });
    const start = await screen.findByRole('button', { name: '下载游戏：Ardent 英雄' }, WAIT);
    await act(async () => {
      fireEvent.click(start);
    });
    await waitFor(() => expect(notices[0]).toMatchObject({ tone: 'warning', message: '下载任务创建失败，请稍后重试。' }), WAIT);
  });
});
